import { errorText } from "../lib/bridge-errors";
import { pathDisplayName } from "../lib/format";
import { bundleFilesForTransfer, getSharingStatus, startSharing, stopSharing, type TransferTicket } from "../lib/commands";
import { FlowTimers } from "./effects";
import { watchOwnShare } from "./transferTracker";

// A share started from one of the small windows (tray popup, drop zone), and
// the life of the one share such a window may hold, apart from how the window
// draws it: a reducer, and the shell that performs its effects.
//
// The program holds one share at a time, but several windows can start and stop
// it. A window therefore only ever speaks for the share whose ticket it was
// answered: it stops that share by its ticket, and it drops its view of it as
// soon as the program no longer answers that ticket as the running share.

/** The native refusal while a share runs; also used when we find that out first. */
export const ALREADY_SHARING_TEXT = "Already sharing a file. Please stop current share first.";

// Whether the share still runs is decided where every window decides whose transfer an event is.
export { SHARE_CHECK_INTERVAL_MS, watchOwnShare } from "./transferTracker";
export { pathDisplayName };


/** The label of a share of these items: one item's name, or "N files". */
export function shareLabel(paths: readonly string[]): string {
  const [only] = paths;
  return paths.length === 1 && only !== undefined ? pathDisplayName(only) : `${paths.length} files`;
}

/**
 * Shares dropped or picked items: one item as it is, several through a bundle
 * folder. Rejects with the failure's text.
 */
export async function shareItems(paths: readonly string[], deviceName: string): Promise<TransferTicket> {
  const [first] = paths;
  if (first === undefined) throw new Error("Nothing to share");
  if (paths.length === 1) return startSharing(first, deviceName);
  // Bundling copies every item into a folder that nothing removes later. When a
  // share already runs the start would be refused anyway, so the copy is spared.
  const running = await getSharingStatus().catch(() => null);
  if (running !== null) throw new Error(ALREADY_SHARING_TEXT);
  const bundle = await bundleFilesForTransfer([...paths]);
  return startSharing(bundle, deviceName);
}

/** Writes a text to the system clipboard through the webview; false when it could not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** What a window shows of the share it started. */
export interface OwnShareView {
  /** The ticket this window's start was answered; null: this window holds no share. */
  ticket: TransferTicket | null;
  /** Dropped or picked items are being turned into a share. */
  processing: boolean;
  /** This window's share is being stopped. */
  stopping: boolean;
  /** The ticket was just copied. */
  copied: boolean;
  /** Why the user's last action on the share failed, in words to show. */
  error: string | null;
}

export const NO_OWN_SHARE: OwnShareView = { ticket: null, processing: false, stopping: false, copied: false, error: null };

export const COPIED_MS = 2000;
export const COPY_FAILED_TEXT = "Could not copy the transfer code to the clipboard.";

export interface OwnShareOptions {
  /** The device name the share carries, read when a share starts. */
  deviceName: () => string;
  /** Receives every change of the view. */
  update: (patch: Partial<OwnShareView>) => void;
  /** A share of these items now belongs to this window. */
  onStarted?: (ticket: TransferTicket, paths: readonly string[]) => void;
  /** This window no longer holds a share (stopped here or ended elsewhere). */
  onCleared?: () => void;
  /** Shown errors disappear after this long; absent: until the next action. */
  errorMs?: number;
}

export interface OwnShare {
  /** Shares the items; a second call while one runs, or while a share is held, does nothing. */
  share(paths: readonly string[]): Promise<TransferTicket | null>;
  /** Stops this window's share, and only it; true once the window holds none. */
  stop(): Promise<boolean>;
  copy(): Promise<void>;
  clearError(): void;
  /** Stops timers and watching; the share itself keeps running. */
  dispose(): void;
}

export interface OwnShareState {
  ticket: TransferTicket | null;
  /** Items are being turned into a share; the request that asked for it. */
  sharing: number | null;
  stopping: boolean;
  /** Shown errors disappear after this long; absent: until the next action. */
  errorMs?: number;
}

export const initialOwnShare = (errorMs?: number): OwnShareState => ({ ticket: null, sharing: null, stopping: false, errorMs });

export type OwnShareTimer = "copied" | "error";

export type OwnShareEvent =
  /** `request` numbers the call, whose answer names it. */
  | { type: "shareRequested"; request: number; paths: readonly string[] }
  | { type: "shareAnswered"; ticket: TransferTicket; paths: readonly string[] }
  | { type: "shareFailed"; error: string }
  | { type: "stopRequested"; request: number }
  | { type: "stopAnswered"; request: number; ticket: TransferTicket }
  | { type: "stopFailed"; request: number; error: string }
  | { type: "copyRequested" }
  | { type: "copied"; ok: boolean }
  /** The program no longer runs the share this window watched. */
  | { type: "ended"; ticket: TransferTicket }
  | { type: "errorCleared" }
  | { type: "copiedExpired" }
  | { type: "errorExpired" }
  | { type: "disposed" };

export type OwnShareEffect =
  | { type: "update"; patch: Partial<OwnShareView> }
  | { type: "shareItems"; paths: readonly string[] }
  | { type: "stopShare"; request: number; ticket: TransferTicket }
  | { type: "copy"; ticket: TransferTicket }
  | { type: "watch"; ticket: TransferTicket }
  | { type: "unwatch" }
  | { type: "startTimer"; timer: OwnShareTimer; ms: number }
  | { type: "stopTimer"; timer: OwnShareTimer }
  | { type: "started"; ticket: TransferTicket; paths: readonly string[] }
  | { type: "cleared" }
  | { type: "log"; message: string; error: string }
  /** The call numbered `request` is answered. */
  | { type: "answer"; request: number; value: TransferTicket | boolean | null };

/** The own-share flow: one event in, the next state and the effects it asks for out. */
export function ownShareReducer(state: OwnShareState, event: OwnShareEvent): { state: OwnShareState; effects: OwnShareEffect[] } {
  const effects: OwnShareEffect[] = [];
  let next = state;
  const update = (patch: Partial<OwnShareView>) => effects.push({ type: "update", patch });
  const clearError = () => {
    effects.push({ type: "stopTimer", timer: "error" });
    update({ error: null });
  };
  const showError = (text: string) => {
    effects.push({ type: "stopTimer", timer: "error" });
    update({ error: text });
    if (state.errorMs !== undefined) effects.push({ type: "startTimer", timer: "error", ms: state.errorMs });
  };
  /** This window no longer holds a share (stopped here or ended elsewhere). */
  const release = () => {
    effects.push({ type: "unwatch" }, { type: "stopTimer", timer: "copied" });
    next = { ...next, ticket: null };
    update({ ticket: null, stopping: false, copied: false });
    effects.push({ type: "cleared" });
  };

  switch (event.type) {
    case "shareRequested":
      if (event.paths.length === 0 || state.sharing !== null || state.stopping || state.ticket !== null) {
        effects.push({ type: "answer", request: event.request, value: null });
        break;
      }
      next = { ...state, sharing: event.request };
      clearError();
      update({ processing: true });
      effects.push({ type: "shareItems", paths: event.paths });
      break;
    case "shareAnswered":
      if (state.sharing === null) break;
      next = { ...state, ticket: event.ticket, sharing: null };
      effects.push({ type: "watch", ticket: event.ticket });
      update({ ticket: event.ticket });
      effects.push({ type: "started", ticket: event.ticket, paths: event.paths });
      effects.push({ type: "answer", request: state.sharing, value: event.ticket });
      update({ processing: false });
      break;
    case "shareFailed":
      if (state.sharing === null) break;
      next = { ...state, sharing: null };
      effects.push({ type: "log", message: "Failed to share dropped files:", error: event.error });
      showError(event.error);
      effects.push({ type: "answer", request: state.sharing, value: null });
      update({ processing: false });
      break;
    case "stopRequested":
      if (state.ticket === null) effects.push({ type: "answer", request: event.request, value: true });
      else if (state.stopping) effects.push({ type: "answer", request: event.request, value: false });
      else {
        next = { ...state, stopping: true };
        clearError();
        update({ stopping: true });
        effects.push({ type: "stopShare", request: event.request, ticket: state.ticket });
      }
      break;
    case "stopAnswered":
      next = { ...state, stopping: false };
      if (state.ticket === event.ticket) release();
      effects.push({ type: "answer", request: event.request, value: true });
      break;
    case "stopFailed":
      next = { ...state, stopping: false };
      effects.push({ type: "log", message: "Failed to stop sharing:", error: event.error });
      update({ stopping: false });
      showError(event.error);
      effects.push({ type: "answer", request: event.request, value: false });
      break;
    case "copyRequested":
      if (state.ticket !== null) effects.push({ type: "copy", ticket: state.ticket });
      break;
    case "copied":
      if (event.ok) {
        update({ copied: true });
        effects.push({ type: "startTimer", timer: "copied", ms: COPIED_MS });
      } else {
        showError(COPY_FAILED_TEXT);
      }
      break;
    case "ended":
      if (state.ticket === event.ticket) release();
      break;
    case "errorCleared":
      clearError();
      break;
    case "copiedExpired":
      update({ copied: false });
      break;
    case "errorExpired":
      update({ error: null });
      break;
    case "disposed":
      effects.push({ type: "unwatch" }, { type: "stopTimer", timer: "copied" }, { type: "stopTimer", timer: "error" });
      break;
  }
  return { state: next, effects };
}

/** The one share a window may hold, run by the reducer above. */
export function createOwnShare(options: OwnShareOptions): OwnShare {
  let state = initialOwnShare(options.errorMs);
  let requests = 0;
  const answers = new Map<number, (value: TransferTicket | boolean | null) => void>();
  let unwatch: (() => void) | null = null;
  const timers = new FlowTimers<OwnShareTimer, OwnShareEvent>((fire) => void dispatch(fire));

  function dispatch(event: OwnShareEvent): Promise<void> {
    const step = ownShareReducer(state, event);
    state = step.state;
    return Promise.all(step.effects.map(perform)).then(() => undefined);
  }

  function perform(effect: OwnShareEffect): Promise<void> | void {
    switch (effect.type) {
      case "update":
        options.update(effect.patch);
        return;
      case "shareItems":
        return shareItems(effect.paths, options.deviceName()).then(
          (ticket) => dispatch({ type: "shareAnswered", ticket, paths: effect.paths }),
          (error: unknown) => dispatch({ type: "shareFailed", error: errorText(error) }),
        );
      case "stopShare":
        return stopSharing(effect.ticket).then(
          () => dispatch({ type: "stopAnswered", request: effect.request, ticket: effect.ticket }),
          (error: unknown) => dispatch({ type: "stopFailed", request: effect.request, error: errorText(error) }),
        );
      case "copy":
        return copyText(effect.ticket).then((ok) => dispatch({ type: "copied", ok }));
      case "watch":
        unwatch?.();
        unwatch = watchOwnShare(effect.ticket, () => {
          unwatch = null;
          void dispatch({ type: "ended", ticket: effect.ticket });
        });
        return;
      case "unwatch":
        unwatch?.();
        unwatch = null;
        return;
      case "startTimer":
        timers.start(effect.timer, effect.ms, { type: effect.timer === "copied" ? "copiedExpired" : "errorExpired" });
        return;
      case "stopTimer":
        timers.stop(effect.timer);
        return;
      case "started":
        options.onStarted?.(effect.ticket, effect.paths);
        return;
      case "cleared":
        options.onCleared?.();
        return;
      case "log":
        console.error(effect.message, effect.error);
        return;
      case "answer":
        answers.get(effect.request)?.(effect.value);
        answers.delete(effect.request);
    }
  }

  function ask<T>(event: (request: number) => OwnShareEvent): Promise<T> {
    const request = ++requests;
    const answer = new Promise<T>((resolve) => answers.set(request, resolve as (value: TransferTicket | boolean | null) => void));
    void dispatch(event(request));
    return answer;
  }

  return {
    share: (paths) => ask<TransferTicket | null>((request) => ({ type: "shareRequested", request, paths })),
    stop: () => ask<boolean>((request) => ({ type: "stopRequested", request })),
    copy: () => dispatch({ type: "copyRequested" }),
    clearError: () => void dispatch({ type: "errorCleared" }),
    dispose: () => void dispatch({ type: "disposed" }),
  };
}
