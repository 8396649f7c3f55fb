// Paths handed to the program from outside ("Send with QuillFerry", or a second
// launch with a path): each is selected for sending once, and only while the
// Send screen is idle; a path that arrives during a share waits for its end.

import { checkLaunchIntent, checkPathType, onNativeEvent, type PathType } from "../lib/commands";
import { useTransferStore, type TransferState } from "../stores/transfer";

export interface LaunchIntentTargets {
  /** Brings the transfer section's Send screen forward. */
  showSend(): void;
}

// Taken from the shell already, so it must outlive the transfer page.
let pending: string | null = null;

/** The path of a "launch-intent" payload: the text, or an object's `payload` text. */
export function launchPathOf(payload: unknown): string | null {
  const value = payload && typeof payload === "object" ? (payload as { payload?: unknown }).payload : payload;
  return typeof value === "string" && value !== "" ? value : null;
}

function idle(state: TransferState): boolean {
  return state.viewState === "IDLE" && !state.isLoading;
}

export function pendingLaunchPath(): string | null {
  return pending;
}

/** Forgets a waiting path (tests; nothing else needs it). */
export function resetLaunchIntents() {
  pending = null;
}

/** Queues a path (a newer one replaces one still waiting) and applies it if the sender is idle. */
export async function offerLaunchPath(path: string, targets: LaunchIntentTargets): Promise<void> {
  pending = path;
  targets.showSend();
  await applyPendingLaunchPath();
}

/** Selects the waiting path in place of the current selection, when the sender is idle. */
export async function applyPendingLaunchPath(): Promise<void> {
  const path = pending;
  if (path === null || !idle(useTransferStore.getState())) return;
  let kind: PathType | null = null;
  try {
    kind = await checkPathType(path);
  } catch (error) {
    console.error("Failed to check path type:", error);
  }
  // A newer path, or a share begun meanwhile, decides again.
  if (pending !== path || !idle(useTransferStore.getState())) return;
  pending = null;
  useTransferStore.getState().selectPath(path, kind);
}

/**
 * Takes the shell's waiting path; the shell forgets it as it answers. Answers
 * undefined when the shell could not be asked.
 */
async function takeShellLaunchIntent(): Promise<string | null | undefined> {
  try {
    const path = await checkLaunchIntent();
    return typeof path === "string" && path !== "" ? path : null;
  } catch (error) {
    console.error("Failed to check launch intent:", error);
    return undefined;
  }
}

/**
 * The transfer page's side: takes the shell's waiting path at mount, follows
 * "launch-intent" events (the shell keeps their path waiting as well, so it is
 * taken from there and never applied a second time at the next mount), and
 * applies a waiting path whenever the sender returns to idle. Answers the undo.
 */
export function attachLaunchIntents(targets: LaunchIntentTargets): () => void {
  let active = true;
  const take = async (payloadPath: string | null) => {
    const taken = await takeShellLaunchIntent();
    // Null: the path was taken already (by the mount's own look). Unanswered: trust the event.
    const path = taken === undefined ? payloadPath : taken;
    if (active && path) await offerLaunchPath(path, targets);
  };
  void take(null);
  const unlisten = onNativeEvent("launch-intent", (payload) => {
    const path = launchPathOf(payload);
    if (path) void take(path);
  });
  const unsubscribe = useTransferStore.subscribe((state, previous) => {
    if (idle(state) && !idle(previous)) void applyPendingLaunchPath();
  });
  void applyPendingLaunchPath();
  return () => {
    active = false;
    unlisten();
    unsubscribe();
  };
}
