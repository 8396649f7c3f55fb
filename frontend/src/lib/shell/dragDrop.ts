import { listenEvent, type Unlisten } from "../bridge";

export const DRAG_DROP_EVENT = "quill://drag-drop";

export interface DragPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DragPosition }
  | { type: "over"; position: DragPosition }
  | { type: "drop"; paths: string[]; position: DragPosition }
  | { type: "leave" };

/** Files dragged over or dropped on this window, with their paths on enter and drop. */
export function onDragDropEvent(handler: (event: DragDropEvent) => void): Unlisten {
  return listenEvent<DragDropEvent>(DRAG_DROP_EVENT, handler);
}

/**
 * What one drag event means for a drop area: hovering shows it (set only on a
 * change, since "over" repeats while the pointer moves), leaving hides it, and
 * a drop hides it and hands over the paths.
 */
export function applyDragDrop(
  event: DragDropEvent,
  dragOver: boolean,
  setDragOver: (value: boolean) => void,
  onDrop: (paths: string[]) => void,
): void {
  switch (event.type) {
    case "enter":
    case "over":
      if (!dragOver) setDragOver(true);
      return;
    case "leave":
      setDragOver(false);
      return;
    case "drop":
      setDragOver(false);
      onDrop(event.paths);
      return;
  }
}
