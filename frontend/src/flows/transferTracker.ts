import { getSharingStatus, type TransferTicket } from "../lib/commands";

// Which flow a native transfer event belongs to.
//
// The native transfer events reach every window. Every receive event names
// the receive it reports (the `receiveId` it was started with), so a flow
// follows its own receive and no other. The send events report the one share
// the program runs, whichever window started it: its start, completion and
// failure name it by its ticket (`readShareEvent`), its progress does not, and
// `get_sharing_status` names the ticket of the share that runs now. This
// module decides from those for the Send page and the small windows; a nearby
// offer, which holds its own share's ticket, matches that ticket itself.

// ---- receives ----------------------------------------------------------

export type ReceiveEventKind = "started" | "progress" | "file-names" | "completed";

/** One native receive event as the flows take it: the receive it names and its text, when it has one. */
export interface ReceiveReport {
  receiveId: string;
  /** The progress text of "progress", the JSON text of the names of "file-names"; else undefined. */
  text: unknown;
}

/** Reads a native receive event's payload; null when it names no receive. */
export function readReceiveEvent(kind: ReceiveEventKind, payload: unknown): ReceiveReport | null {
  if (typeof payload !== "object" || payload === null) return null;
  const fields = payload as Record<string, unknown>;
  if (typeof fields.receiveId !== "string") return null;
  const text = kind === "progress" ? fields.progress : kind === "file-names" ? fields.names : undefined;
  return { receiveId: fields.receiveId, text };
}

/** Where one receive of this window stands, as far as its events go. */
export interface ReceiveTrack {
  /** Its `receive_file` call has not answered yet: a cancel may still stop it. */
  pending: boolean;
  /** Its start has been reported: it moves bytes. */
  started: boolean;
  /** Still followed: neither completed nor ended. */
  running: boolean;
}

export const newReceiveTrack = (): ReceiveTrack => ({ pending: true, started: false, running: true });

/** "ours": the event reports this window's receive while it is followed. "ignore": anything else. */
export type ReceiveVerdict = "ours" | "ignore";

export interface ReceiveAttribution {
  track: ReceiveTrack | null;
  verdict: ReceiveVerdict;
}

/**
 * Attributes one native receive event to the receive `ownId` of this window:
 * only an event naming it is its own, and only while it is followed and its
 * call has not answered (the answer ends it); its start is taken once.
 */
export function attributeReceiveEvent(
  track: ReceiveTrack | null,
  ownId: string | null,
  kind: ReceiveEventKind,
  report: ReceiveReport | null,
): ReceiveAttribution {
  if (!track?.running || !track.pending || report === null || report.receiveId !== ownId) return { track, verdict: "ignore" };
  if (kind !== "started") return { track, verdict: "ours" };
  if (track.started) return { track, verdict: "ignore" };
  return { track: { ...track, started: true }, verdict: "ours" };
}

/** The receive's own call answered: a cancel can no longer reach it. */
export const receiveAnswered = (track: ReceiveTrack): ReceiveTrack => ({ ...track, pending: false });

/** This window stops following the receive (completed, failed, cancelled). */
export const receiveEnded = (track: ReceiveTrack): ReceiveTrack => ({ ...track, running: false });

// ---- shares ------------------------------------------------------------

/** How often a window holding a share asks whether it still runs. */
export const SHARE_CHECK_INTERVAL_MS = 2000;

/**
 * "ours": the program runs the share this window holds. "gone": it runs
 * another or none, so the send events are not this window's and the share it
 * held has ended. "unknown": the program could not be asked; that proves nothing.
 */
export type ShareVerdict = "ours" | "gone" | "unknown";

/** Judges the program's answer (undefined: no answer) for the share this window holds. */
export function judgeShare(held: TransferTicket, running: TransferTicket | null | undefined): ShareVerdict {
  if (running === undefined) return "unknown";
  return running === held ? "ours" : "gone";
}

/** Asks the program which share runs now and judges the answer for the held one. */
export async function checkShare(held: TransferTicket): Promise<ShareVerdict> {
  let running: TransferTicket | null | undefined;
  try {
    running = await getSharingStatus();
  } catch {
    running = undefined;
  }
  return judgeShare(held, running);
}

export interface ShareWatchOptions {
  intervalMs?: number;
  /** Also check when the window gains the focus or becomes visible. */
  onFocus?: boolean;
}

/**
 * Runs `check` every `intervalMs` (and on focus and visibility when asked):
 * a share can end from another window without any event saying so to this
 * one. Returns the function that stops it.
 */
export function watchShare(check: () => void, options: ShareWatchOptions = {}): () => void {
  const timer = setInterval(check, options.intervalMs ?? SHARE_CHECK_INTERVAL_MS);
  const onVisible = () => {
    if (document.visibilityState === "visible") check();
  };
  if (options.onFocus) {
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", onVisible);
  }
  return () => {
    clearInterval(timer);
    if (options.onFocus) {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", onVisible);
    }
  };
}

/**
 * Watches the share this window started: `onEnded` runs once, as soon as the
 * program answers another ticket or none (stopped or replaced from another
 * window). A check that fails proves nothing and is skipped. Returns the
 * function that stops watching.
 */
export function watchOwnShare(ticket: TransferTicket, onEnded: () => void, intervalMs: number = SHARE_CHECK_INTERVAL_MS): () => void {
  let active = true;
  let checking = false;
  const check = () => {
    if (!active || checking) return;
    checking = true;
    void checkShare(ticket).then((verdict) => {
      checking = false;
      if (active && verdict === "gone") {
        stop();
        onEnded();
      }
    });
  };
  const unwatch = watchShare(check, { intervalMs, onFocus: true });
  function stop() {
    if (!active) return;
    active = false;
    unwatch();
  }
  return stop;
}
