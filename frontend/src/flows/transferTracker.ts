import { getSharingStatus, type TransferTicket } from "../lib/commands";

// Which flow a native transfer event belongs to.
//
// The native transfer events carry no id and reach every window: the receive
// events are sent for every receive (the nearby offer dialog starts receives
// too), the send events for the one share the program runs, whichever window
// started it. What the native side does say with an id is the answer of the
// call that started a flow: `receive_file` answers the receive it was started
// for, and `get_sharing_status` names the ticket of the share that runs now.
// This module decides from those, and only here.

// ---- receives ----------------------------------------------------------

export type ReceiveEventKind = "started" | "progress" | "file-names" | "completed";

/** Where one receive of this window stands, as far as telling its events apart goes. */
export interface ReceiveTrack {
  /** Its `receive_file` call has not answered yet: native events may still be its own. */
  pending: boolean;
  /** Its start has been reported: it moves bytes. */
  started: boolean;
  /** Still followed: neither completed nor ended. */
  running: boolean;
  /** "quill:receive-started" events seen while the call was pending; ours is the first. */
  startsSeen: number;
  /** Events arrived that cannot be ours: another receive runs beside this one. */
  othersSeen: boolean;
}

export const newReceiveTrack = (): ReceiveTrack => ({ pending: true, started: false, running: true, startsSeen: 0, othersSeen: false });

/**
 * "ours": the event reports this window's receive. "ignore": it is another
 * receive's, or comes when this one no longer listens. "undecided": it may be
 * either receive's, so the answer of this window's own call decides instead.
 */
export type ReceiveVerdict = "ours" | "ignore" | "undecided";

export interface ReceiveAttribution {
  track: ReceiveTrack | null;
  verdict: ReceiveVerdict;
}

/**
 * Attributes one native receive event. The first start seen while the call is
 * pending is ours; a second one, or progress, names or a completion before our
 * start, come from another receive running beside ours. Beside another receive
 * a completion could be either one's.
 */
export function attributeReceiveEvent(track: ReceiveTrack | null, kind: ReceiveEventKind): ReceiveAttribution {
  const ignore = (next: ReceiveTrack | null = track): ReceiveAttribution => ({ track: next, verdict: "ignore" });
  if (!track?.pending) return ignore();
  if (kind === "started") {
    const startsSeen = track.startsSeen + 1;
    if (startsSeen > 1) return ignore({ ...track, startsSeen, othersSeen: true });
    if (!track.running || track.started) return ignore({ ...track, startsSeen });
    return { track: { ...track, startsSeen, started: true }, verdict: "ours" };
  }
  if (!track.running) return ignore();
  if (!track.started) return ignore(track.othersSeen ? track : { ...track, othersSeen: true });
  if (kind === "completed" && track.othersSeen) return { track, verdict: "undecided" };
  return { track, verdict: "ours" };
}

/** The receive's own call answered: from now on no native event is taken for it. */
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
