import { useSyncExternalStore } from "react";

// Whether a running transfer's progress visibly moves. The status dots' halos
// rest while it does: the numbers and the bar already show that the transfer
// runs, and an endless animation keeps the window redrawing at its full frame
// rate for the whole transfer, which costs a window drawn without a GPU more
// than the download itself. Once the shown progress stands still for a while
// the halos pulse again, telling the user that the transfer is still alive.

/** How long after the last visible change of the progress it still counts as moving. */
export const PROGRESS_QUIET_MS = 1500;

let moving = false;
let quiet: ReturnType<typeof setTimeout> | undefined;
const listeners = new Set<() => void>();

function setMoving(next: boolean): void {
  if (next === moving) return;
  moving = next;
  for (const listener of listeners) listener();
}

/** The progress shown on screen has just changed. */
export function noteProgressMoved(): void {
  clearTimeout(quiet);
  quiet = setTimeout(() => setMoving(false), PROGRESS_QUIET_MS);
  setMoving(true);
}

/** No progress is shown any more: its card went away. */
export function noteProgressGone(): void {
  clearTimeout(quiet);
  quiet = undefined;
  setMoving(false);
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const current = () => moving;

export function useProgressMoving(): boolean {
  return useSyncExternalStore(subscribe, current, current);
}
