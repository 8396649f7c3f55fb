import type { TransferMetadata } from "../lib/completion";
import { readProgressSamples, type TransferProgress } from "../lib/progress";
import {
  cancelledReceiveName,
  CONNECT_FAILED_TEXT,
  includesFolderArchive,
  INVALID_TICKET_TEXT,
  parseFileNames,
  previewErrorMessage,
  previewTitle,
  receivedDisplayName,
  receivedPathType,
  receiveErrorMessage,
  savedDisplayName,
  UNREACHABLE_TEXT,
  type ReceiveErrorKind,
  type TicketPreview,
} from "../lib/receiver";
import type { ReceiveAnswer } from "../lib/commands";
import { DAMAGED_TICKET_TEXT, hasTicketPassword, isLockedTicketText } from "../lib/ticketPassword";
import type { FlowEffect } from "./effects";
import {
  attributeReceiveEvent,
  newReceiveTrack,
  receiveAnswered,
  receiveEnded,
  type ReceiveEventKind,
  type ReceiveTrack,
} from "./transferTracker";

// The Receive screen's flow: the ticket, its check and preview, and one
// receive at a time from its start to its end. A pure reducer: every input is
// an event, every outside action (native calls, timers, history, sounds,
// notifications) an effect that the controller performs.

export const PREVIEW_DELAY_MS = 300;
/** A preview that has not answered by then says that the sender does not answer. */
export const PREVIEW_LIMIT_MS = 15_000;
/** No progress for this long while bytes should flow: the sender is gone. */
export const STALL_LIMIT_MS = 30_000;
export const WATCHDOG_TICK_MS = 1000;
/** The native receive reports its start before it connects; this long without it, the call is stuck. */
export const CONNECT_LIMIT_MS = 30_000;
/**
 * The progress card is redrawn at most this often: every redraw costs the
 * window's processes time that a fast download would rather have. The last
 * report of a pause is drawn when the period ends, and the final one at once.
 */
export const PROGRESS_REDRAW_MS = 100;

export const NO_FOLDER_TITLE = "No Save Folder";
export const NO_FOLDER_TEXT = "QuillFerry could not find your Downloads folder to save into. Check that it exists, then try again.";
export const FAILED_TITLE = "Transfer Failed";
export const TIMED_OUT_TITLE = "Transfer Timed Out";
export const TIMED_OUT_TEXT = "The sender may have disconnected or network was lost.";

export interface AlertDialog {
  isOpen: boolean;
  title: string;
  description: string;
}

export type TicketState = "empty" | "checking" | "valid" | "invalid" | "locked";

/** What the Receive screen shows. */
export interface ReceiverState {
  /** The text of the ticket field, untrimmed. */
  ticket: string;
  /** A receive started from this screen has not ended. */
  isReceiving: boolean;
  /** Its start was reported: bytes may flow. */
  isTransporting: boolean;
  isCompleted: boolean;
  savePath: string;
  alertDialog: AlertDialog;
  transferMetadata: TransferMetadata | null;
  transferProgress: TransferProgress | null;
  previewMetadata: TicketPreview | null;
  isPreviewLoading: boolean;
  fileNames: string[];
  /** The ticket needs a password and has not been unlocked: nothing may reach the sender yet. */
  isLocked: boolean;
  /**
   * What the ticket text is: nothing typed, being checked, a ticket, not a
   * ticket, or a locked ticket still to be unlocked.
   */
  ticketState: TicketState;
  /** The line under the ticket field: why the text is not a ticket, or why its preview failed. */
  ticketProblem: string | null;
}

export const initialReceiverState: ReceiverState = {
  ticket: "",
  isReceiving: false,
  isTransporting: false,
  isCompleted: false,
  savePath: "",
  alertDialog: { isOpen: false, title: "", description: "" },
  transferMetadata: null,
  transferProgress: null,
  previewMetadata: null,
  isPreviewLoading: false,
  fileNames: [],
  isLocked: false,
  ticketState: "empty",
  ticketProblem: null,
};

/**
 * Where one receive stands. "connecting": called, its start not reported yet;
 * "downloading": bytes flow; "unpacking": all bytes arrived and a folder is
 * unpacked, with the sender no longer needed; then it has ended: "done",
 * "failed" or "cancelled".
 */
export type ReceivePhase = "connecting" | "downloading" | "unpacking" | "done" | "failed" | "cancelled";

/** One `receive_file` call made by this screen. */
export interface ReceiveAttempt {
  /** The id the receive was started with, by which it is cancelled. */
  id: string;
  phase: ReceivePhase;
  track: ReceiveTrack;
  savePath: string;
  startedAt: number | null;
  lastProgressAt: number;
  /** What the preview showed for this ticket: names and sizes an already present content does not announce. */
  preview: TicketPreview | null;
}

export interface ReceiveFlowState {
  view: ReceiverState;
  attempt: ReceiveAttempt | null;
  /** A press waits for the Downloads folder to be found; the ticket and id it will receive with. */
  starting: { ticket: string; id: string } | null;
  unlocked: { text: string; ticket: string } | null;
  /** The last preview shown for the current ticket; kept when a receive starts. */
  shownPreview: TicketPreview | null;
  /** Answers for an older ticket text, or one overtaken by a receive, carry an older number. */
  previewGeneration: number;
  /** The screen is mounted: its timers may run. */
  active: boolean;
  /** When the progress was last drawn, the newest report not drawn yet, and whether a redraw is due. */
  redraw: { at: number; pending: TransferProgress | null; due: boolean };
  /** The speed samples of the running receive (its remaining-time estimate). */
  speeds: number[];
}

export const initialReceiveFlow: ReceiveFlowState = {
  view: initialReceiverState,
  attempt: null,
  starting: null,
  unlocked: null,
  shownPreview: null,
  previewGeneration: 0,
  active: false,
  redraw: { at: -Infinity, pending: null, due: false },
  speeds: [],
};

export type ReceiveTimer = "preview" | "previewLimit" | "connect" | "redraw" | "watchdog";

/** What a timer brings back when it fires; the controller adds the time. */
export type ReceiveTimerFire =
  | { type: "previewDue"; generation: number; ticket: string }
  | { type: "previewLimit"; generation: number }
  | { type: "connectLimit"; id: string }
  | { type: "redrawDue" }
  | { type: "watchdogTick" };

export type ReceiveEvent =
  | { type: "mounted" }
  | { type: "unmounted" }
  /** The Downloads folder, found at mount. */
  | { type: "downloadsFound"; path: string }
  | { type: "ticketChanged"; text: string }
  | { type: "unlocked"; text: string; ticket: string }
  /** null: the check itself failed. */
  | { type: "ticketChecked"; generation: number; ticket: string; valid: boolean | null }
  | { type: "previewAnswered"; generation: number; preview: TicketPreview }
  | { type: "previewFailed"; generation: number; kind: ReceiveErrorKind }
  | { type: "alertShown"; title: string; description: string }
  | { type: "alertClosed" }
  /** The receive button; `id` names the receive should one start. */
  | { type: "receivePressed"; id: string }
  /** The folder a waiting press receives into; "" when none was found. */
  | { type: "folderFound"; path: string }
  | { type: "native"; kind: ReceiveEventKind; payload: unknown; now: number }
  /** `saved`: what the call answered it saved, when it said. */
  | { type: "receiveAnswered"; id: string; now: number; saved?: ReceiveAnswer | null }
  | { type: "receiveFailed"; id: string; error: string; kind: ReceiveErrorKind; now: number }
  | { type: "reset"; now: number }
  | (ReceiveTimerFire & { now: number });

export type ReceiveEffect =
  | FlowEffect<ReceiveTimer, ReceiveTimerFire>
  | { type: "findDownloads"; for: "mount" | "receive" }
  | { type: "checkTicket"; ticket: string; generation: number }
  | { type: "fetchPreview"; ticket: string; generation: number }
  | { type: "receiveFile"; ticket: string; folder: string; id: string }
  | { type: "cancelReceive"; id: string }
  /** The receive ended without a native event saying so: the window's frame must learn it. */
  | { type: "reportFailed" };

export interface ReceiveStep {
  state: ReceiveFlowState;
  effects: ReceiveEffect[];
}

const RUNNING: readonly ReceivePhase[] = ["connecting", "downloading", "unpacking"];

export const isRunning = (attempt: ReceiveAttempt | null): attempt is ReceiveAttempt => attempt !== null && RUNNING.includes(attempt.phase);

/** One transition being worked out: the state so far and the effects it asks for. */
class Transition {
  readonly effects: ReceiveEffect[] = [];

  constructor(public s: ReceiveFlowState) {}

  patch(patch: Partial<ReceiveFlowState>): void {
    this.s = { ...this.s, ...patch };
  }

  patchAttempt(patch: Partial<ReceiveAttempt>): void {
    if (this.s.attempt) this.patch({ attempt: { ...this.s.attempt, ...patch } });
  }

  effect(effect: ReceiveEffect): void {
    this.effects.push(effect);
  }

  timer(timer: ReceiveTimer, ms: number, fire: ReceiveTimerFire, repeat = false): void {
    this.effect({ type: "startTimer", timer, ms, fire, repeat });
  }

  stopTimer(timer: ReceiveTimer): void {
    this.effect({ type: "stopTimer", timer });
  }

  /** Changes the view; a new ticket text, or a receive starting or ending, previews again. */
  set(patch: Partial<ReceiverState>): void {
    const before = this.s.view;
    const next = { ...before, ...patch };
    const text = next.ticket.trim();
    next.isLocked = hasTicketPassword(text) && this.s.unlocked?.text !== text;
    this.patch({ view: next });
    if (before.ticket !== next.ticket || before.isReceiving !== next.isReceiving) this.schedulePreview();
  }

  showAlert(title: string, description: string): void {
    this.set({ alertDialog: { isOpen: true, title, description } });
  }

  /** The ticket the native side may receive: the trimmed text, or its unlocked form; null while locked. */
  bareTicket(): string | null {
    const text = this.s.view.ticket.trim();
    if (text === "") return null;
    if (!hasTicketPassword(text)) return text;
    return this.s.unlocked?.text === text ? this.s.unlocked.ticket : null;
  }

  stopPreviewTimers(): void {
    this.stopTimer("preview");
    this.stopTimer("previewLimit");
  }

  currentPreview(generation: number): boolean {
    return generation === this.s.previewGeneration;
  }

  /**
   * Checks the ticket text at once and previews it PREVIEW_DELAY_MS after the
   * last change. A text that is not a ticket is said so and never reaches the
   * network; a preview that has no answer within PREVIEW_LIMIT_MS ends its wait.
   */
  schedulePreview(): void {
    const generation = this.s.previewGeneration + 1;
    this.patch({ previewGeneration: generation });
    this.stopPreviewTimers();
    const view = this.s.view;
    if (view.isReceiving) {
      if (view.isPreviewLoading) this.set({ isPreviewLoading: false });
      return;
    }
    this.patch({ shownPreview: null });
    const text = view.ticket.trim();
    if (text === "") {
      this.set({ previewMetadata: null, isPreviewLoading: false, ticketState: "empty", ticketProblem: null });
      return;
    }
    const ticket = this.bareTicket();
    if (ticket === null) {
      const damaged = !isLockedTicketText(text);
      this.set({
        previewMetadata: null,
        isPreviewLoading: false,
        ticketState: damaged ? "invalid" : "locked",
        ticketProblem: damaged ? DAMAGED_TICKET_TEXT : null,
      });
      return;
    }
    this.set({ previewMetadata: null, isPreviewLoading: false, ticketState: "checking", ticketProblem: null });
    this.effect({ type: "checkTicket", ticket, generation });
  }

  startWatchdog(): void {
    this.stopTimer("watchdog");
    if (this.s.active) this.timer("watchdog", WATCHDOG_TICK_MS, { type: "watchdogTick" }, true);
  }

  /** Shows the newest progress report not yet shown. */
  drawProgress(now: number): void {
    this.stopTimer("redraw");
    const { pending } = this.s.redraw;
    this.patch({ redraw: { ...this.s.redraw, due: false } });
    if (pending === null) return;
    this.patch({ redraw: { at: now, pending: null, due: false } });
    this.set({ transferProgress: pending });
  }

  /** Stops following the attempt: timers off, its later reports ignored. */
  endAttempt(phase: ReceivePhase, now: number): void {
    // The completion screen reads the newest progress (its total).
    this.drawProgress(now);
    this.patch({ redraw: { ...this.s.redraw, at: -Infinity } });
    const attempt = this.s.attempt;
    if (attempt) this.patchAttempt({ phase, track: receiveEnded(attempt.track) });
    this.stopTimer("connect");
    this.stopTimer("watchdog");
  }

  /** Ends this screen's receive and, while its call may still stop it, cancels it natively. */
  cancelOwnReceive(attempt: ReceiveAttempt, phase: ReceivePhase, now: number): void {
    const cancel = attempt.track.pending && isRunning(attempt);
    this.endAttempt(phase, now);
    if (cancel) this.effect({ type: "cancelReceive", id: attempt.id });
  }

  begin(ticket: string, folder: string, id: string): void {
    this.patch({
      attempt: {
        id,
        phase: "connecting",
        track: newReceiveTrack(),
        savePath: folder,
        startedAt: null,
        lastProgressAt: 0,
        preview: this.s.shownPreview,
      },
      previewGeneration: this.s.previewGeneration + 1,
    });
    this.stopPreviewTimers();
    this.set({
      isReceiving: true,
      isTransporting: false,
      isCompleted: false,
      transferMetadata: null,
      transferProgress: null,
      previewMetadata: null,
      isPreviewLoading: false,
    });
    this.timer("connect", CONNECT_LIMIT_MS, { type: "connectLimit", id });
    this.effect({ type: "receiveFile", ticket, folder, id });
  }

  started(now: number): void {
    this.stopTimer("connect");
    this.patchAttempt({ phase: "downloading", startedAt: now, lastProgressAt: now });
    this.patch({ speeds: [], redraw: { at: -Infinity, pending: null, due: false } });
    this.stopTimer("redraw");
    this.effect({ type: "foreground", on: true });
    this.set({ isTransporting: true, isCompleted: false, transferProgress: null });
    this.startWatchdog();
  }

  progress(payload: unknown, now: number): void {
    const { record, speeds } = readProgressSamples(payload, this.s.speeds);
    this.patch({ speeds });
    if (!record) return;
    const previous = this.s.view.transferProgress;
    if (previous ? record.bytesTransferred > previous.bytesTransferred : record.bytesTransferred > 0) {
      this.patchAttempt({ lastProgressAt: now });
    }
    const redraw = { ...this.s.redraw, pending: record };
    this.patch({ redraw });
    const wait = redraw.at + PROGRESS_REDRAW_MS - now;
    if (wait <= 0 || record.bytesTransferred >= record.totalBytes) {
      this.drawProgress(now);
    } else if (!redraw.due) {
      this.patch({ redraw: { ...redraw, due: true } });
      this.timer("redraw", wait, { type: "redrawDue" });
    }
  }

  fileNames(payload: unknown): void {
    try {
      const names = parseFileNames(payload);
      if (names) this.set({ fileNames: names });
      else this.effect({ type: "log", level: "error", message: "Failed to parse file names event:", detail: payload });
    } catch (error) {
      this.effect({ type: "log", level: "error", message: "Failed to parse file names event:", detail: error });
    }
  }

  completed(): void {
    // The sender is no longer needed. The receive is complete when the call
    // answers, which says under which names it saved what it received; a
    // folder is unpacked meanwhile.
    if (includesFolderArchive(this.s.view.fileNames)) this.patchAttempt({ phase: "unpacking" });
    this.stopTimer("watchdog");
  }

  complete(now: number, saved: ReceiveAnswer | null = null): void {
    this.endAttempt("done", now);
    const attempt = this.s.attempt;
    if (!attempt) return;
    this.effect({ type: "foreground", on: false });
    const { view } = this.s;
    // The size of the content as the sender described it (a folder's, not its
    // archive's), so that one transfer has one size; else what arrived.
    const fileSize = attempt.preview?.size ?? view.transferProgress?.totalBytes ?? 0;
    const duration = attempt.startedAt === null ? 0 : now - attempt.startedAt;
    // Content already present announces no names: the preview named it.
    // The names it was saved under ("report (1).pdf" beside an earlier
    // "report.pdf"), else what was announced.
    const fileName =
      saved && saved.savedNames.length > 0
        ? savedDisplayName(saved.savedNames)
        : view.fileNames.length === 0 && attempt.preview
          ? previewTitle(attempt.preview.fileName)
          : receivedDisplayName(view.fileNames);
    const savePath = saved?.folder || attempt.savePath;
    const metadata: TransferMetadata = {
      fileName,
      fileSize,
      duration,
      startTime: attempt.startedAt ?? now,
      endTime: now,
      pathType: receivedPathType(view.fileNames),
      downloadPath: savePath,
    };
    this.set({ isReceiving: false, isTransporting: false, isCompleted: true, transferProgress: null, transferMetadata: metadata });
    this.effect({
      type: "history",
      record: { direction: "received", status: "completed", fileName, fileSize, duration, timestamp: now, savePath },
    });
    this.effect({ type: "notify", titleKey: "common:receiver.downloadCompleted", body: fileName });
    this.effect({ type: "sound", sound: "completed" });
  }

  fail(message: string): void {
    this.effect({ type: "sound", sound: "failed" });
    this.set({ isReceiving: false, isTransporting: false, isCompleted: false });
    this.showAlert(FAILED_TITLE, message);
    this.effect({ type: "reportFailed" });
  }

  recordCancelled(now: number): void {
    this.effect({
      type: "history",
      record: { direction: "received", status: "cancelled", fileName: cancelledReceiveName(this.s.view.fileNames), fileSize: 0, duration: 0, timestamp: now },
    });
  }

  /** Ends whatever this screen runs and empties it. */
  reset(now: number): void {
    const { view, attempt } = this.s;
    const wasActive = view.isReceiving && !view.isCompleted;
    if (isRunning(attempt)) this.cancelOwnReceive(attempt, "cancelled", now);
    this.effect({ type: "foreground", on: false });
    if (wasActive) this.recordCancelled(now);
    this.patch({ unlocked: null });
    this.set({
      ticket: "",
      isReceiving: false,
      isTransporting: false,
      isCompleted: false,
      transferMetadata: null,
      transferProgress: null,
      previewMetadata: null,
      fileNames: [],
      isPreviewLoading: false,
    });
  }

  native(kind: ReceiveEventKind, payload: unknown, now: number): void {
    const attempt = this.s.attempt;
    const { track, verdict } = attributeReceiveEvent(attempt?.track ?? null, kind);
    if (track) this.patchAttempt({ track });
    if (verdict !== "ours") return;
    if (kind === "started") this.started(now);
    else if (kind === "progress") this.progress(payload, now);
    else if (kind === "file-names") this.fileNames(payload);
    else this.completed();
  }
}

/** The receive flow: one event in, the next state and the effects it asks for out. */
export function receiveReducer(state: ReceiveFlowState, event: ReceiveEvent): ReceiveStep {
  const t = new Transition(state);
  const attempt = state.attempt;
  const own = (id: string): ReceiveAttempt | null => (attempt?.id === id ? attempt : null);

  switch (event.type) {
    case "mounted":
      if (state.active) break;
      t.patch({ active: true });
      if (state.view.savePath === "") t.effect({ type: "findDownloads", for: "mount" });
      // An unpacking folder has no progress to watch for.
      if (attempt?.phase === "downloading") t.startWatchdog();
      break;
    case "unmounted":
      t.patch({ active: false, redraw: { ...state.redraw, due: false } });
      t.stopPreviewTimers();
      t.stopTimer("redraw");
      t.stopTimer("watchdog");
      break;
    case "downloadsFound":
      if (state.active && state.view.savePath === "") t.set({ savePath: event.path });
      break;
    case "ticketChanged":
      if (state.unlocked && state.unlocked.text !== event.text.trim()) t.patch({ unlocked: null });
      t.set({ ticket: event.text });
      break;
    case "unlocked":
      if (state.view.ticket.trim() !== event.text) break;
      t.patch({ unlocked: { text: event.text, ticket: event.ticket } });
      t.set({});
      t.schedulePreview();
      break;
    case "ticketChecked":
      if (!t.currentPreview(event.generation)) break;
      if (event.valid === null) {
        // The check itself failed: the receive will say what is wrong.
        t.set({ ticketState: "valid" });
      } else if (!event.valid) {
        t.set({ ticketState: "invalid", ticketProblem: INVALID_TICKET_TEXT });
      } else {
        t.set({ ticketState: "valid", isPreviewLoading: true });
        t.timer("preview", PREVIEW_DELAY_MS, { type: "previewDue", generation: event.generation, ticket: event.ticket });
      }
      break;
    case "previewDue":
      t.timer("previewLimit", PREVIEW_LIMIT_MS, { type: "previewLimit", generation: event.generation });
      t.effect({ type: "fetchPreview", ticket: event.ticket, generation: event.generation });
      break;
    case "previewLimit":
      if (t.currentPreview(event.generation) && state.view.isPreviewLoading) t.set({ isPreviewLoading: false, ticketProblem: UNREACHABLE_TEXT });
      break;
    case "previewAnswered":
      if (!t.currentPreview(event.generation)) break;
      t.patch({ shownPreview: event.preview });
      t.set({ previewMetadata: event.preview, isPreviewLoading: false, ticketProblem: null });
      break;
    case "previewFailed":
      if (!t.currentPreview(event.generation)) break;
      t.set({
        previewMetadata: null,
        isPreviewLoading: false,
        ticketState: event.kind === "invalid-ticket" ? "invalid" : state.view.ticketState,
        ticketProblem: previewErrorMessage(event.kind),
      });
      break;
    case "alertShown":
      t.showAlert(event.title, event.description);
      break;
    case "alertClosed":
      t.set({ alertDialog: { ...state.view.alertDialog, isOpen: false } });
      break;
    case "receivePressed": {
      if (isRunning(attempt) || state.starting || state.view.ticketState !== "valid") break;
      const ticket = t.bareTicket();
      if (ticket === null) break;
      const folder = state.view.savePath.trim();
      if (folder !== "") {
        t.begin(ticket, folder, event.id);
        break;
      }
      t.patch({ starting: { ticket, id: event.id } });
      t.effect({ type: "findDownloads", for: "receive" });
      break;
    }
    case "folderFound": {
      const starting = state.starting;
      t.patch({ starting: null });
      if (!starting) break;
      if (event.path !== "") t.set({ savePath: event.path });
      else {
        t.showAlert(NO_FOLDER_TITLE, NO_FOLDER_TEXT);
        break;
      }
      if (!isRunning(attempt) && t.bareTicket() === starting.ticket) t.begin(starting.ticket, event.path, starting.id);
      break;
    }
    case "native":
      t.native(event.kind, event.payload, event.now);
      break;
    case "receiveAnswered": {
      const answered = own(event.id);
      if (!answered) break;
      t.patchAttempt({ track: receiveAnswered(answered.track) });
      if (isRunning(answered)) t.complete(event.now, event.saved ?? null);
      break;
    }
    case "receiveFailed": {
      const failed = own(event.id);
      if (!failed) break;
      t.patchAttempt({ track: receiveAnswered(failed.track) });
      if (!isRunning(failed)) break;
      if (event.kind === "cancelled") {
        // Aborted by a cancel that was not this screen's (it ends the attempt before cancelling).
        t.endAttempt("cancelled", event.now);
        t.effect({ type: "foreground", on: false });
        t.recordCancelled(event.now);
        t.set({ isReceiving: false, isTransporting: false, isCompleted: false, transferProgress: null });
        break;
      }
      t.endAttempt("failed", event.now);
      t.effect({ type: "foreground", on: false });
      t.effect({ type: "log", level: "error", message: "Failed to receive file:", detail: event.error });
      t.fail(receiveErrorMessage(event.kind, failed.savePath));
      break;
    }
    case "connectLimit": {
      const stuck = own(event.id);
      if (stuck?.phase !== "connecting") break;
      t.cancelOwnReceive(stuck, "failed", event.now);
      t.fail(CONNECT_FAILED_TEXT);
      break;
    }
    case "redrawDue":
      t.drawProgress(event.now);
      break;
    case "watchdogTick":
      if (attempt?.phase !== "downloading" || event.now - attempt.lastProgressAt <= STALL_LIMIT_MS) break;
      t.reset(event.now);
      t.showAlert(TIMED_OUT_TITLE, TIMED_OUT_TEXT);
      break;
    case "reset":
      t.reset(event.now);
      break;
  }
  return { state: t.s, effects: t.effects };
}
