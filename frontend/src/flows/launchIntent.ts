// Paths handed to the program from outside ("Send with QuillFerry", or a second
// launch with a path): each is selected for sending once, and only while the
// Send screen is idle; a path that arrives during a share waits for its end.

import { checkLaunchIntent, checkPathType, onNativeEvent, type PathType } from "../lib/commands";
import { useTransferStore, type TransferState } from "../stores/transfer";

export interface LaunchIntentTargets {
  /** Brings the transfer section's Send screen forward. */
  showSend(): void;
}

/** The path waiting to be selected; a newer one replaces it. */
export interface LaunchIntentState {
  pending: string | null;
}

export type LaunchIntentEvent =
  /** A path arrived; `idle`: the Send screen may take a selection now. */
  | { type: "offered"; path: string; idle: boolean }
  /** The Send screen may have become idle: a waiting path is applied if it is. */
  | { type: "applyRequested"; idle: boolean }
  /** The kind of a path was asked (null: unknown); `idle` as things stand now. */
  | { type: "kindKnown"; path: string; kind: PathType | null; idle: boolean };

export type LaunchIntentEffect =
  | { type: "showSend" }
  | { type: "checkPathType"; path: string }
  /** Selects the path in place of the current selection. */
  | { type: "select"; path: string; kind: PathType | null };

/** The launch intent flow: one event in, the next state and the effects it asks for out. */
export function launchIntentReducer(state: LaunchIntentState, event: LaunchIntentEvent): { state: LaunchIntentState; effects: LaunchIntentEffect[] } {
  switch (event.type) {
    case "offered": {
      const effects: LaunchIntentEffect[] = [{ type: "showSend" }];
      if (event.idle) effects.push({ type: "checkPathType", path: event.path });
      return { state: { pending: event.path }, effects };
    }
    case "applyRequested":
      return { state, effects: state.pending !== null && event.idle ? [{ type: "checkPathType", path: state.pending }] : [] };
    case "kindKnown":
      // A newer path, or a share begun meanwhile, decides again.
      if (state.pending !== event.path || !event.idle) return { state, effects: [] };
      return { state: { pending: null }, effects: [{ type: "select", path: event.path, kind: event.kind }] };
  }
}

// Taken from the shell already, so it must outlive the transfer page.
let flow: LaunchIntentState = { pending: null };

/** The path of a "launch-intent" payload: the text, or an object's `payload` text. */
export function launchPathOf(payload: unknown): string | null {
  const value = payload && typeof payload === "object" ? (payload as { payload?: unknown }).payload : payload;
  return typeof value === "string" && value !== "" ? value : null;
}

function idle(state: TransferState = useTransferStore.getState()): boolean {
  return state.viewState === "IDLE" && !state.isLoading;
}

export function pendingLaunchPath(): string | null {
  return flow.pending;
}

/** Forgets a waiting path (tests; nothing else needs it). */
export function resetLaunchIntents() {
  flow = { pending: null };
}

function dispatch(event: LaunchIntentEvent, targets?: LaunchIntentTargets): Promise<void> {
  const step = launchIntentReducer(flow, event);
  flow = step.state;
  return Promise.all(step.effects.map((effect) => perform(effect, targets))).then(() => undefined);
}

function perform(effect: LaunchIntentEffect, targets?: LaunchIntentTargets): Promise<void> | void {
  switch (effect.type) {
    case "showSend":
      targets?.showSend();
      return;
    case "checkPathType":
      return checkPathType(effect.path).then(
        (kind) => dispatch({ type: "kindKnown", path: effect.path, kind, idle: idle() }),
        (error: unknown) => {
          console.error("Failed to check path type:", error);
          return dispatch({ type: "kindKnown", path: effect.path, kind: null, idle: idle() });
        },
      );
    case "select":
      useTransferStore.getState().selectPath(effect.path, effect.kind);
  }
}

/** Queues a path (a newer one replaces one still waiting) and applies it if the sender is idle. */
export function offerLaunchPath(path: string, targets: LaunchIntentTargets): Promise<void> {
  return dispatch({ type: "offered", path, idle: idle() }, targets);
}

/** Selects the waiting path in place of the current selection, when the sender is idle. */
export function applyPendingLaunchPath(): Promise<void> {
  return dispatch({ type: "applyRequested", idle: idle() });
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
