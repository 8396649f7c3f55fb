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
