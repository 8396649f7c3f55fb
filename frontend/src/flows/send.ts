import type { TransferMetadata } from "../lib/completion";
import { nextFileIndex, readProgressSamples, type TransferProgress } from "../lib/progress";
import { displayNameOf, type PathType } from "../lib/sendView";
import {
  clearedSelection,
  idleView,
  selectedMany,
  selectedOne,
  waitingForNextReceiver,
  type TransferValues,
} from "../stores/transfer";
import type { FlowEffect } from "./effects";
import type { ShareVerdict } from "./transferTracker";

// The Send screen's flow: the selection, the start of this window's one
// share, the native transfer events through waiting, transporting and done,
// and the stop. A pure reducer: the view it answers is what the transfer
// store shows; native calls, timers, history and the foreground service are
// effects that the controller performs.

export const REFRESH_INTERVAL_MS = 50;
export const BROADCAST_RESET_MS = 1500;
export const COMPLETION_PAUSE_MS = 10;
/**
 * Why a send failed. The shell reports only that the receiver's last request
 * ended unfinished, which its cancel and a lost connection both cause.
 */
export const SEND_FAILED_TEXT = "The receiver's download ended before it was complete. They may have cancelled it or lost the connection.";

/** What only the running flow knows, beside the view. */
export interface SendFlowInner {
  startTime: number | null;
  /** The newest progress report; shown every REFRESH_INTERVAL_MS while transporting. */
  latest: TransferProgress | null;
  speeds: number[];
  /** The user stopped the transport: its late completion or failure changes nothing. */
  stoppedByUser: boolean;
  /** Multi-receive: receivers being served now. */
  inFlight: number;
  /** The last selected path and kind, for a completion that arrives after the selection was cleared. */
  mirrorPath: string | null;
  mirrorType: PathType;
  /** A share being started: its items, its password, and the ticket once answered. */
  starting: { paths: string[]; password: string | undefined; answered: string | null } | null;
  /**
   * A stop of our share on its way to the shell. The screen shows the share
   * ended only once the shell answers: `byUser` a stop the user asked for (the
   * screen follows its answer), else the clean-up after a completed transfer.
   * `failedAt`: a failure reported meanwhile, which a refused stop leaves standing.
   */
  stopping: { ticket: string; byUser: boolean; failedAt: number | null } | null;
}

export interface SendFlowState {
  view: TransferValues;
  inner: SendFlowInner;
}

export const initialSendInner: SendFlowInner = {
  startTime: null,
  latest: null,
  speeds: [],
  stoppedByUser: false,
  inFlight: 0,
  mirrorPath: null,
  mirrorType: null,
  starting: null,
  stopping: null,
};

export type SendTimer = "refresh" | "broadcastReset";
export type SendTimerFire = { type: "refreshTick" } | { type: "broadcastReset" };

export type SendEvent =
  /** The view changed, by this flow or by anyone else. */
  | { type: "viewChanged"; previous: TransferValues }
  /** A transfer started and the tracker judged whether this window's share is the one running. */
  | { type: "started"; ticket: string; verdict: ShareVerdict; now: number }
  | { type: "progress"; payload: unknown }
  | { type: "completed" }
  /** The completion, after the pause that lets the last progress be drawn. */
  | { type: "completionDue"; now: number }
  /** The content's own size was read (null: it could not be). */
  | { type: "sizeRead"; record: TransferMetadata; size: number | null }
  | { type: "failed"; now: number }
  /** The periodic check of the share held: the tracker's verdict. */
  | { type: "shareChecked"; ticket: string; verdict: ShareVerdict }
  | { type: "selected"; path: string; kind: PathType }
  | { type: "pathTypeKnown"; path: string; kind: PathType }
  | { type: "multiSelected"; paths: string[] }
  | { type: "selectionCleared" }
  | { type: "shareRequested"; password: string | undefined }
  | { type: "bundled"; path: string }
  /** The folder was packed (null: packing failed; the folder itself is shared). */
  | { type: "packed"; path: string | null; folder: string }
  | { type: "shareAnswered"; ticket: string }
  | { type: "ticketShown"; shown: string }
  | { type: "shareFailed"; error: string }
  | { type: "stopRequested"; now: number }
  /** The shell answered the stop of this share: it has ended. */
  | { type: "stopAnswered"; ticket: string; now: number }
  /** The shell refused the stop of this share: it still runs. */
  | { type: "stopFailed"; ticket: string; error: string }
  | SendTimerFire;

export type SendEffect =
  | FlowEffect<SendTimer, SendTimerFire>
  | { type: "checkPathType"; path: string }
  | { type: "bundle"; paths: string[] }
  | { type: "pack"; folder: string }
  | { type: "startShare"; path: string }
  | { type: "lockTicket"; ticket: string; password: string }
  /**
   * Stops the share by its ticket; `wait`: the caller waits for the answer.
   * `answer`: the answer comes back as "stopAnswered" or "stopFailed"; else a
   * refusal is only logged.
   */
  | { type: "stopShare"; ticket: string; wait: boolean; answer: boolean }
  | { type: "readSize"; path: string; record: TransferMetadata }
  /** Waits, then brings `then` back with the time. */
  | { type: "pause"; ms: number; then: { type: "completionDue" } }
  /** Answers the caller of a share request: whether a share now waits for a receiver. */
  | { type: "answer"; started: boolean }
  /** An alert in translated words: the title, and the description before the detail. */
  | { type: "alert"; titleKey: string; descriptionKey: string; detail: string };

export interface SendStep {
  state: SendFlowState;
  effects: SendEffect[];
}

/** Whether a progress report says the receiver has acknowledged every byte. */
const delivered = (progress: TransferProgress | null): boolean =>
  progress !== null && progress.totalBytes > 0 && progress.bytesTransferred >= progress.totalBytes;

/** One transition being worked out. */
class Transition {
  readonly effects: SendEffect[] = [];

  constructor(
    public view: TransferValues,
    public inner: SendFlowInner,
  ) {}

  set(patch: Partial<TransferValues>): void {
    this.view = { ...this.view, ...patch };
  }

  patch(patch: Partial<SendFlowInner>): void {
    this.inner = { ...this.inner, ...patch };
  }

  effect(effect: SendEffect): void {
    this.effects.push(effect);
  }

  stopTimer(timer: SendTimer): void {
    this.effect({ type: "stopTimer", timer });
  }

  waitingOrMoving(): boolean {
    return this.view.viewState === "SHARING" || this.view.viewState === "TRANSPORTING";
  }

  /** The completion screen of a delivered transfer is on show. */
  showsDelivery(): boolean {
    const metadata = this.view.transferMetadata;
    return this.view.viewState === "SUCCESS" && metadata !== null && metadata.wasStopped !== true;
  }

  /**
   * Completion and failure count only for a live share of ours that the user
   * has not stopped, and never undo a delivery already shown.
   */
  endIgnored(): boolean {
    return this.inner.stoppedByUser || this.view.viewState === "IDLE" || !this.view.selectedPath || !this.view.shareTicket || this.showsDelivery();
  }

  /** Asks the shell to end our share; the screen follows its answer. */
  askStop(ticket: string, byUser: boolean): void {
    this.patch({ stopping: { ticket, byUser, failedAt: null } });
    this.effect({ type: "stopShare", ticket, wait: byUser, answer: true });
  }

  /** Our share ended elsewhere: nothing of ours is left to stop. */
  abandon(): void {
    this.stopTimer("refresh");
    this.stopTimer("broadcastReset");
    this.patch({ latest: null, startTime: null, inFlight: 0, stoppedByUser: false });
    this.set(idleView());
    this.effect({ type: "foreground", on: false });
  }

  record(now: number, fileName: string, fileSize: number, duration: number, stopped: boolean): TransferMetadata {
    const record: TransferMetadata = {
      fileName,
      fileSize,
      duration,
      startTime: this.inner.startTime ?? now,
      endTime: now,
      ...(stopped ? { wasStopped: true } : {}),
      pathType: this.view.pathType ?? this.inner.mirrorType,
    };
    return record;
  }

  started(ticket: string, verdict: ShareVerdict, now: number): void {
    if (verdict === "gone") {
      // The shell runs another share than ours: these events are not ours.
      if (this.view.shareTicket === ticket) this.abandon();
      return;
    }
    // Without an answer the share is taken to be ours, as it was a moment ago.
    if (this.view.shareTicket !== ticket) return;
    this.effect({ type: "foreground", on: true });
    this.patch({ startTime: now, latest: null, speeds: [] });
    if (this.view.isBroadcastMode) {
      if (this.inner.inFlight > 0) return;
      this.patch({ inFlight: 1, stoppedByUser: false });
      this.stopTimer("broadcastReset");
      this.set({ transferProgress: null, transferMetadata: null });
      return;
    }
    if (this.view.viewState !== "TRANSPORTING") {
      this.set({ viewState: "TRANSPORTING", transferProgress: null, transferMetadata: null });
      this.patch({ stoppedByUser: false });
      this.effect({ type: "startTimer", timer: "refresh", ms: REFRESH_INTERVAL_MS, fire: { type: "refreshTick" }, repeat: true });
    }
  }

  progress(payload: unknown): void {
    if (!this.view.shareTicket) return;
    const { record, speeds } = readProgressSamples(payload, this.inner.speeds);
    this.patch({ speeds });
    if (!record) return;
    const { currentFileIndex, totalFileCount } = this.view;
    const index = nextFileIndex(this.inner.latest, record.bytesTransferred, currentFileIndex, totalFileCount);
    if (index !== currentFileIndex) this.set({ currentFileIndex: index });
    this.patch({ latest: record });
  }

  completionDue(now: number): void {
    if (this.endIgnored()) return;
    const { startTime, latest, mirrorPath } = this.inner;
    const duration = startTime === null ? 0 : now - startTime;
    const path = this.view.selectedPath ?? mirrorPath;
    const name = displayNameOf(path);
    const size = latest?.totalBytes ?? 0;

    if (this.view.isBroadcastMode) {
      if (this.inner.inFlight <= 0) return;
      this.patch({ inFlight: this.inner.inFlight - 1, latest: null });
      this.stopTimer("refresh");
      this.effect({ type: "startTimer", timer: "broadcastReset", ms: BROADCAST_RESET_MS, fire: { type: "broadcastReset" } });
      return;
    }

    const record = this.record(now, name, size, duration, false);
    const ticket = this.view.shareTicket;
    // The share stays ours until the shell has ended it: a refused stop leaves
    // the way to stop it again on the completion screen.
    this.set({ transferMetadata: record, viewState: "SUCCESS", transferProgress: null });
    this.effect({ type: "foreground", on: false });
    if (ticket) this.askStop(ticket, false);
    // The content's own size (a folder's, not its archive's) for the screen and
    // History alike; the bytes sent when it cannot be read.
    if (path) this.effect({ type: "readSize", path, record });
    else this.effect({ type: "history", record: { direction: "sent", status: "completed", fileName: name, fileSize: size, duration, timestamp: now } });
  }

  failed(now: number): void {
    if (this.endIgnored()) return;
    const stopping = this.inner.stopping;
    if (stopping?.byUser) {
      // Most likely the user's own stop cutting the receiver off: its answer
      // decides whether this reads as a stop or as a failure.
      this.patch({ stopping: { ...stopping, failedAt: stopping.failedAt ?? now } });
      return;
    }
    this.stopTimer("refresh");
    if (this.view.isBroadcastMode) {
      this.set(waitingForNextReceiver());
      this.patch({ latest: null, startTime: null });
      return;
    }
    this.effect({ type: "foreground", on: false });
    const duration = this.inner.startTime === null ? 0 : now - this.inner.startTime;
    const name = displayNameOf(this.view.selectedPath ?? this.inner.mirrorPath);
    // The share itself stays until the user leaves the completion screen.
    const failure = SEND_FAILED_TEXT;
    this.set({ transferMetadata: { ...this.record(now, name, 0, duration, true), failure }, viewState: "SUCCESS", transferProgress: null });
    // Stored as every unfinished transfer is; the reason marks it as failed.
    this.effect({ type: "history", record: { direction: "sent", status: "cancelled", fileName: name, fileSize: 0, duration, timestamp: now, failure } });
  }

  /** The next step of a share being started, from the path to share. */
  share(path: string): void {
    this.effect({ type: "startShare", path });
  }

  finishStart(started: boolean): void {
    this.patch({ starting: null });
    this.set({ isLoading: false });
    this.effect({ type: "answer", started });
  }

  stop(now: number): void {
    const stopping = this.inner.stopping;
    if (stopping) {
      // A stop is already on its way; its answer now counts as the user's.
      if (!stopping.byUser) this.patch({ stopping: { ...stopping, byUser: true } });
      return;
    }
    const metadata = this.view.transferMetadata;
    const during = this.view.viewState === "TRANSPORTING" && (!metadata || metadata.wasStopped !== true);
    const path = this.view.selectedPath ?? this.inner.mirrorPath;
    if (!this.view.isBroadcastMode && during && path && delivered(this.inner.latest)) {
      // The progress counts what the receiver acknowledged: it has every
      // byte, and stopping now ends a completed transfer before its event.
      this.stopTimer("refresh");
      this.completionDue(now);
      return;
    }
    const ticket = this.view.shareTicket;
    if (ticket) this.askStop(ticket, true);
    else this.stopped(now);
  }

  /** The shell answered a stop of ours. */
  stopAnswered(ticket: string, now: number): void {
    const stopping = this.inner.stopping;
    if (stopping?.ticket !== ticket) return;
    this.patch({ stopping: null });
    if (this.view.shareTicket !== ticket) return;
    if (stopping.byUser) this.stopped(now);
    else this.set({ shareTicket: null });
  }

  /** The shell refused a stop of ours: the share still runs and the screen says so. */
  stopFailed(ticket: string, error: string): void {
    const stopping = this.inner.stopping;
    if (stopping?.ticket !== ticket) return;
    this.patch({ stopping: null });
    this.effect({ type: "log", level: "error", message: "Failed to stop sharing:", detail: error });
    this.effect({ type: "alert", titleKey: "common:errors.stopSharingFailed", descriptionKey: "common:errors.stopSharingFailedDesc", detail: error });
    if (stopping.failedAt !== null) this.failed(stopping.failedAt);
  }

  /** Our share has ended (or none was held): the screen leaves it. */
  stopped(now: number): void {
    const wasBroadcast = this.view.isBroadcastMode;
    this.set({ isBroadcastMode: false });

    if (wasBroadcast) {
      this.stopTimer("refresh");
      this.stopTimer("broadcastReset");
      this.patch({ stoppedByUser: true, latest: null, startTime: null, inFlight: 0 });
      this.set(idleView());
      this.effect({ type: "foreground", on: false });
      return;
    }

    const metadata = this.view.transferMetadata;
    const during = this.view.viewState === "TRANSPORTING" && (!metadata || metadata.wasStopped !== true);
    const path = this.view.selectedPath ?? this.inner.mirrorPath;
    if (during && path) {
      this.patch({ stoppedByUser: true });
      this.stopTimer("refresh");
      this.effect({ type: "foreground", on: false });
      const name = displayNameOf(path);
      this.set({ transferMetadata: this.record(now, name, 0, 0, true), viewState: "SUCCESS" });
      this.effect({ type: "history", record: { direction: "sent", status: "cancelled", fileName: name, fileSize: 0, duration: 0, timestamp: now } });
      this.set({ ticket: null, selectedPath: null, pathType: null, transferProgress: null, shareTicket: null });
      this.patch({ startTime: null });
      return;
    }

    // Waiting for a receiver, on the completion screen, or nothing running.
    this.patch({ stoppedByUser: false, startTime: null });
    this.set(idleView());
    this.effect({ type: "foreground", on: false });
  }
}

/** The send flow: one event in, the next state and the effects it asks for out. */
export function sendReducer(state: SendFlowState, event: SendEvent): SendStep {
  const t = new Transition(state.view, state.inner);
  switch (event.type) {
    case "viewChanged": {
      const { view } = state;
      if (view.selectedPath) t.patch({ mirrorPath: view.selectedPath });
      if (view.pathType) t.patch({ mirrorType: view.pathType });
      if (view.isBroadcastMode && !event.previous.isBroadcastMode) t.patch({ inFlight: 0 });
      break;
    }
    case "started":
      t.started(event.ticket, event.verdict, event.now);
      break;
    case "progress":
      t.progress(event.payload);
      break;
    case "refreshTick":
      if (state.inner.latest && state.view.viewState === "TRANSPORTING") t.set({ transferProgress: state.inner.latest });
      break;
    case "completed":
      if (t.endIgnored()) break;
      t.stopTimer("refresh");
      if (state.inner.latest) t.set({ transferProgress: state.inner.latest });
      t.effect({ type: "pause", ms: COMPLETION_PAUSE_MS, then: { type: "completionDue" } });
      break;
    case "completionDue":
      t.completionDue(event.now);
      break;
    case "sizeRead": {
      const { record, size } = event;
      // The user may have left the completion screen meanwhile.
      if (size !== null && state.view.transferMetadata === record) t.set({ transferMetadata: { ...record, fileSize: size } });
      t.effect({
        type: "history",
        record: { direction: "sent", status: "completed", fileName: record.fileName, fileSize: size ?? record.fileSize, duration: record.duration, timestamp: record.endTime },
      });
      break;
    }
    case "broadcastReset":
      t.patch({ inFlight: 0, latest: null, startTime: null });
      t.set(waitingForNextReceiver());
      break;
    case "failed":
      t.failed(event.now);
      break;
    case "shareChecked":
      if (event.verdict !== "gone" || state.view.shareTicket !== event.ticket || !t.waitingOrMoving()) break;
      t.abandon();
      break;
    case "selected":
      t.set(selectedOne(event.path, event.kind));
      if (event.kind === null) t.effect({ type: "checkPathType", path: event.path });
      break;
    case "pathTypeKnown":
      if (state.view.selectedPath === event.path && state.view.selectedPaths.length === 0) t.set({ pathType: event.kind });
      break;
    case "multiSelected":
      t.set(selectedMany(event.paths));
      break;
    case "selectionCleared":
      t.set(clearedSelection());
      break;
    case "shareRequested": {
      const { selectedPath, selectedPaths } = state.view;
      if (!selectedPath) {
        t.effect({ type: "answer", started: false });
        break;
      }
      t.set({ viewState: "IDLE", transferMetadata: null, transferProgress: null, isLoading: true });
      t.patch({ startTime: null, latest: null, stoppedByUser: false, inFlight: 0, starting: { paths: selectedPaths, password: event.password, answered: null } });
      t.stopTimer("refresh");
      t.stopTimer("broadcastReset");
      if (selectedPaths.length > 1) t.effect({ type: "bundle", paths: selectedPaths });
      // An unpacked folder shares as well; packing only saves time on the wire.
      else if (state.view.pathType === "directory") t.effect({ type: "pack", folder: selectedPath });
      else t.share(selectedPath);
      break;
    }
    case "bundled": {
      const count = state.inner.starting?.paths.length ?? 0;
      t.set({ selectedPath: event.path, pathType: "directory", totalFileCount: count, currentFileIndex: 0 });
      t.share(event.path);
      break;
    }
    case "packed":
      t.share(event.path ?? event.folder);
      break;
    case "shareAnswered": {
      const starting = state.inner.starting;
      t.patch({ starting: starting && { ...starting, answered: event.ticket } });
      t.set({ shareTicket: event.ticket });
      if (starting?.password) t.effect({ type: "lockTicket", ticket: event.ticket, password: starting.password });
      else {
        t.set({ ticket: event.ticket, viewState: "SHARING" });
        t.finishStart(true);
      }
      break;
    }
    case "ticketShown":
      t.set({ ticket: event.shown, viewState: "SHARING" });
      t.finishStart(true);
      break;
    case "shareFailed": {
      t.effect({ type: "log", level: "error", message: "[useShareSession] startSharing failed:", detail: event.error });
      const answered = state.inner.starting?.answered ?? null;
      if (answered !== null) {
        // A share nobody can be told about must not hold the one share slot.
        t.set({ shareTicket: null });
        t.effect({ type: "stopShare", ticket: answered, wait: false, answer: false });
      }
      t.effect({ type: "alert", titleKey: "common:errors.sharingFailed", descriptionKey: "common:errors.sharingFailedDesc", detail: event.error });
      t.finishStart(false);
      break;
    }
    case "stopRequested":
      t.stop(event.now);
      break;
    case "stopAnswered":
      t.stopAnswered(event.ticket, event.now);
      break;
    case "stopFailed":
      t.stopFailed(event.ticket, event.error);
      break;
  }
  return { state: { view: t.view, inner: t.inner }, effects: t.effects };
}

