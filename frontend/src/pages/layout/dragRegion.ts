import type { MouseEvent } from "react";
import { currentWindow } from "../../lib/shell/window";

/** Pressing the primary button on a drag region (not on a control inside it) moves the window. */
export function startWindowDrag(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  if ((event.target as HTMLElement).closest("button, a, input, select, textarea")) return;
  currentWindow.startDragging().catch(() => {});
}
