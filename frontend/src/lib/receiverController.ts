import { cancelReceive, checkTicket, fetchTicketMetadata, newReceiveId, onNativeEvent, receiveFile } from "./commands";
import { errorText, kindOf } from "./bridge-errors";
import type { TransferMetadata } from "./completion";
import { startForegroundServiceInBackground, stopForegroundServiceInBackground } from "./nativeUtils";
import { sendSystemNotification } from "./notifications";
import { readProgressEvent, SpeedAverager, type TransferProgress } from "./progress";
import {
  cancelledReceiveName,
  includesFolderArchive,
  CONNECT_FAILED_TEXT,
  INVALID_TICKET_TEXT,
  parseFileNames,
  previewErrorMessage,
  previewTitle,
  receivedDisplayName,
  receivedPathType,
  receiveErrorMessage,
  toReceiveErrorKind,
  toTicketPreview,
  UNREACHABLE_TEXT,
  type ReceiveErrorKind,
  type TicketPreview,
} from "./receiver";
import { downloadDir } from "./shell/path";
import { playErrorTone, playRingtone } from "./sounds";
import { i18n } from "./translations";
import { DAMAGED_TICKET_TEXT, hasTicketPassword, isLockedTicketText, TicketUnlockError, unlockTicket } from "./ticketPassword";
import { useHistoryStore } from "../stores/history";
import { reportReceiveFailed } from "../stores/receiveStatus";
import { useAppSettingStore } from "../stores/settings";

// The state machine behind the Receive screen: the ticket, its preview, one
// receive at a time and the native events that report it.
//
// The native receive events carry no id (the nearby offer dialog starts
// receives too), so this screen follows events only while its own
// `receive_file` call is pending. Each receive is started with an id of its
// own, and `cancel_receive` with that id stops this screen's receive only.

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

export interface AlertDialog {
  isOpen: boolean;
  title: string;
  description: string;
}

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

export type TicketState = "empty" | "checking" | "valid" | "invalid" | "locked";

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

type Phase = "connecting" | "receiving" | "completed" | "ended";

/** One `receive_file` call made by this screen. */
interface Attempt {
  /** The id the receive was started with, by which it is cancelled. */
  id: string;
  phase: Phase;
  /** The call has not answered yet. */
  pending: boolean;
  savePath: string;
  /** "quill:receive-started" events seen while the call was pending; ours is the first. */
  startsSeen: number;
  /** Events arrived that cannot be ours: another receive is running beside this one. */
  othersSeen: boolean;
  startedAt: number | null;
  lastProgressAt: number;
  /** What the preview showed for this ticket: names and sizes an already present content does not announce. */
  preview: TicketPreview | null;
}

export interface ReceiverOptions {
  /** Looks up a translation key; the window's translations by default. */
  translate?: (key: string) => string;
}

type Listener = () => void;

export class ReceiverController {
  private state: ReceiverState = initialReceiverState;
  private readonly listeners = new Set<Listener>();
  private readonly translate: (key: string) => string;

  private attempt: Attempt | null = null;
  private starting = false;
  private unlocked: { text: string; ticket: string } | null = null;
  /** The last preview shown for the current ticket; kept when a receive starts. */
  private shownPreview: TicketPreview | null = null;
  private previewLimitTimer: ReturnType<typeof setTimeout> | null = null;
  private previewGeneration = 0;
  private previewTimer: ReturnType<typeof setTimeout> | null = null;
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private connectTimer: ReturnType<typeof setTimeout> | null = null;
  private redrawTimer: ReturnType<typeof setTimeout> | null = null;
  private redrawnAt = -Infinity;
  private pendingProgress: TransferProgress | null = null;
  private readonly averager = new SpeedAverager(10);
  private unlisten: (() => void)[] = [];
  private active = false;

  constructor(options: ReceiverOptions = {}) {
    this.translate = options.translate ?? ((key) => i18n.t(key));
  }

  // ---- store plumbing -------------------------------------------------

  getState = (): ReceiverState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<ReceiverState>): void {
    const before = this.state;
    const next = { ...before, ...patch };
    next.isLocked = hasTicketPassword(next.ticket.trim()) && this.unlocked?.text !== next.ticket.trim();
    this.state = next;
    for (const listener of [...this.listeners]) listener();
    if (before.ticket !== next.ticket || before.isReceiving !== next.isReceiving) this.schedulePreview();
  }

  // ---- lifecycle ------------------------------------------------------

  /** Subscribes to the receive events and asks for the Downloads folder; undone by `stop`. */
  start(): void {
    if (this.active) return;
    this.active = true;
    this.unlisten = [
      onNativeEvent("quill:receive-started", () => this.onStarted()),
      onNativeEvent("quill:receive-progress", (payload) => this.onProgress(payload)),
      onNativeEvent("quill:receive-file-names", (payload) => this.onFileNames(payload)),
      onNativeEvent("quill:receive-completed", () => this.onCompleted()),
    ];
    if (this.state.savePath === "") {
      downloadDir().then(
        (path) => {
          if (this.active && this.state.savePath === "") this.set({ savePath: path });
        },
        (error: unknown) => console.error("Failed to get downloads directory:", error),
      );
    }
    if (this.attempt?.phase === "receiving") this.startWatchdog();
  }

  /**
   * Stops listening and stops the timers. A running receive is left to the
   * native side: the screen may be mounted again (React does so in development).
   */
  stop(): void {
    this.active = false;
    this.unlisten.forEach((stop) => stop());
    this.unlisten = [];
    this.clearPreviewTimer();
    this.clearRedrawTimer();
    this.stopWatchdog();
  }

  // ---- ticket and preview --------------------------------------------

  handleTicketChange = (text: string): void => {
    if (this.unlocked && this.unlocked.text !== text.trim()) this.unlocked = null;
    this.set({ ticket: text });
  };

  /**
   * Unlocks a password-protected ticket. Answers null on success (the preview
   * then loads) or the text to show under the password field.
   */
  unlock = async (password: string): Promise<string | null> => {
    const text = this.state.ticket.trim();
    if (!hasTicketPassword(text)) return null;
    try {
      const ticket = await unlockTicket(text, password);
      if (this.state.ticket.trim() !== text) return null;
      this.unlocked = { text, ticket };
      this.set({});
      this.schedulePreview();
      return null;
    } catch (error) {
      if (error instanceof TicketUnlockError) return error.message;
      throw error;
    }
  };

  /** The ticket the native side may receive: the trimmed text, or its unlocked form; null while locked. */
  private bareTicket(): string | null {
    const text = this.state.ticket.trim();
    if (text === "") return null;
    if (!hasTicketPassword(text)) return text;
    return this.unlocked?.text === text ? this.unlocked.ticket : null;
  }

  private clearPreviewTimer(): void {
    if (this.previewTimer !== null) clearTimeout(this.previewTimer);
    this.previewTimer = null;
    if (this.previewLimitTimer !== null) clearTimeout(this.previewLimitTimer);
    this.previewLimitTimer = null;
  }

  /**
   * Checks the ticket text at once and previews it 300 ms after the last
   * change. A text that is not a ticket is said so and never reaches the
   * network; a preview that has no answer within PREVIEW_LIMIT_MS ends its wait.
   */
  private schedulePreview(): void {
    const generation = ++this.previewGeneration;
    this.clearPreviewTimer();
    if (this.state.isReceiving) {
      if (this.state.isPreviewLoading) this.set({ isPreviewLoading: false });
      return;
    }
    const text = this.state.ticket.trim();
    if (text === "") {
      this.shownPreview = null;
      this.set({ previewMetadata: null, isPreviewLoading: false, ticketState: "empty", ticketProblem: null });
      return;
    }
    const ticket = this.bareTicket();
    if (ticket === null) {
      this.shownPreview = null;
      const damaged = !isLockedTicketText(text);
      this.set({
        previewMetadata: null,
        isPreviewLoading: false,
        ticketState: damaged ? "invalid" : "locked",
        ticketProblem: damaged ? DAMAGED_TICKET_TEXT : null,
      });
      return;
    }
    this.shownPreview = null;
    this.set({ previewMetadata: null, isPreviewLoading: false, ticketState: "checking", ticketProblem: null });
    const current = () => generation === this.previewGeneration;
    checkTicket(ticket).then(
      (valid) => {
        if (!current()) return;
        if (!valid) {
          this.set({ ticketState: "invalid", ticketProblem: INVALID_TICKET_TEXT });
          return;
        }
        this.set({ ticketState: "valid", isPreviewLoading: true });
        this.previewTimer = setTimeout(() => this.fetchPreview(ticket, generation), PREVIEW_DELAY_MS);
      },
      (error: unknown) => {
        // The check itself failed: the receive will say what is wrong.
        console.warn("Failed to check the ticket:", error);
        if (current()) this.set({ ticketState: "valid" });
      },
    );
  }

  private fetchPreview(ticket: string, generation: number): void {
    this.previewTimer = null;
    const current = () => generation === this.previewGeneration;
    this.previewLimitTimer = setTimeout(() => {
      this.previewLimitTimer = null;
      if (current() && this.state.isPreviewLoading) this.set({ isPreviewLoading: false, ticketProblem: UNREACHABLE_TEXT });
    }, PREVIEW_LIMIT_MS);
    fetchTicketMetadata(ticket).then(
      (metadata) => {
        if (!current()) return;
        this.shownPreview = toTicketPreview(metadata);
        this.set({ previewMetadata: this.shownPreview, isPreviewLoading: false, ticketProblem: null });
      },
      (error: unknown) => {
        console.warn("Failed to fetch ticket preview metadata:", error);
        if (!current()) return;
        const kind = toReceiveErrorKind(kindOf(error));
        this.set({
          previewMetadata: null,
          isPreviewLoading: false,
          ticketState: kind === "invalid-ticket" ? "invalid" : this.state.ticketState,
          ticketProblem: previewErrorMessage(kind),
        });
      },
    );
  }

  // ---- dialog ---------------------------------------------------------

  showAlert = (title: string, description: string): void => {
    this.set({ alertDialog: { isOpen: true, title, description } });
  };

  closeAlert = (): void => {
    this.set({ alertDialog: { ...this.state.alertDialog, isOpen: false } });
  };

  // ---- receiving ------------------------------------------------------

  private get running(): Attempt | null {
    const attempt = this.attempt;
    return attempt && (attempt.phase === "connecting" || attempt.phase === "receiving") ? attempt : null;
  }

  handleReceive = async (): Promise<void> => {
    if (this.running || this.starting || this.state.ticketState !== "valid") return;
    const ticket = this.bareTicket();
    if (ticket === null) return;

    let folder = this.state.savePath.trim();
    if (folder === "") {
      this.starting = true;
      try {
        folder = (await downloadDir()).trim();
      } catch {
        folder = "";
      } finally {
        this.starting = false;
      }
      if (folder !== "") this.set({ savePath: folder });
    }
    if (folder === "") {
      this.showAlert("No Save Folder", "QuillFerry could not find your Downloads folder to save into. Check that it exists, then try again.");
      return;
    }
    if (this.running || this.bareTicket() !== ticket) return;

    const attempt: Attempt = {
      id: newReceiveId(),
      phase: "connecting",
      pending: true,
      savePath: folder,
      startsSeen: 0,
      othersSeen: false,
      startedAt: null,
      lastProgressAt: 0,
      preview: this.shownPreview,
    };
    this.attempt = attempt;
    this.previewGeneration++;
    this.clearPreviewTimer();
    this.set({
      isReceiving: true,
      isTransporting: false,
      isCompleted: false,
      transferMetadata: null,
      transferProgress: null,
      previewMetadata: null,
      isPreviewLoading: false,
    });
    this.connectTimer = setTimeout(() => this.onConnectLimit(attempt), CONNECT_LIMIT_MS);

    receiveFile(ticket, folder, attempt.id).then(
      () => this.onReceiveAnswered(attempt),
      (error: unknown) => this.onReceiveFailed(attempt, errorText(error), toReceiveErrorKind(kindOf(error))),
    );
  };

  /** Whether the receive may still be stopped: its call is pending and it has not completed. */
  private mayCancelNatively(attempt: Attempt): boolean {
    return attempt.pending && (attempt.phase === "connecting" || attempt.phase === "receiving");
  }

  /** Stops following the attempt: timers off, its later reports ignored. */
  private endAttempt(attempt: Attempt, phase: Phase): void {
    // The completion screen reads the newest progress (its total).
    this.drawProgress();
    this.redrawnAt = -Infinity;
    attempt.phase = phase;
    if (this.connectTimer !== null) clearTimeout(this.connectTimer);
    this.connectTimer = null;
    this.stopWatchdog();
  }

  private cancelOwnReceive(attempt: Attempt): void {
    const cancel = this.mayCancelNatively(attempt);
    this.endAttempt(attempt, "ended");
    if (cancel) cancelReceive(attempt.id).catch(() => {});
  }

  private onStarted(): void {
    const attempt = this.attempt;
    if (!attempt?.pending) return;
    attempt.startsSeen++;
    if (attempt.startsSeen > 1) {
      attempt.othersSeen = true;
      return;
    }
    if (attempt.phase !== "connecting") return;
    if (this.connectTimer !== null) clearTimeout(this.connectTimer);
    this.connectTimer = null;
    attempt.phase = "receiving";
    const now = Date.now();
    attempt.startedAt = now;
    attempt.lastProgressAt = now;
    this.averager.reset();
    this.pendingProgress = null;
    this.redrawnAt = -Infinity;
    this.clearRedrawTimer();
    startForegroundServiceInBackground();
    this.set({ isTransporting: true, isCompleted: false, transferProgress: null });
    this.startWatchdog();
  }

  private onProgress(payload: unknown): void {
    const attempt = this.running;
    if (!attempt?.pending) return;
    if (attempt.phase === "connecting") {
      attempt.othersSeen = true;
      return;
    }
    const record = readProgressEvent(payload, this.averager);
    if (!record) return;
    const previous = this.state.transferProgress;
    if (previous ? record.bytesTransferred > previous.bytesTransferred : record.bytesTransferred > 0) {
      attempt.lastProgressAt = Date.now();
    }
    this.pendingProgress = record;
    const wait = this.redrawnAt + PROGRESS_REDRAW_MS - Date.now();
    if (wait <= 0 || record.bytesTransferred >= record.totalBytes) {
      this.drawProgress();
    } else if (this.redrawTimer === null) {
      this.redrawTimer = setTimeout(() => this.drawProgress(), wait);
    }
  }

  /** Shows the newest progress report not yet shown. */
  private drawProgress(): void {
    this.clearRedrawTimer();
    const record = this.pendingProgress;
    if (record === null) return;
    this.pendingProgress = null;
    this.redrawnAt = Date.now();
    this.set({ transferProgress: record });
  }

  private clearRedrawTimer(): void {
    if (this.redrawTimer !== null) clearTimeout(this.redrawTimer);
    this.redrawTimer = null;
  }

  private onFileNames(payload: unknown): void {
    const attempt = this.running;
    if (!attempt?.pending) return;
    if (attempt.phase === "connecting") {
      attempt.othersSeen = true;
      return;
    }
    try {
      const names = parseFileNames(payload);
      if (names) this.set({ fileNames: names });
      else console.error("Failed to parse file names event:", payload);
    } catch (error) {
      console.error("Failed to parse file names event:", error);
    }
  }

  private onCompleted(): void {
    const attempt = this.running;
    if (!attempt?.pending) return;
    if (attempt.phase === "connecting") {
      attempt.othersSeen = true;
      return;
    }
    // Beside another receive the completion could be either one's; the answer of our own call decides then.
    if (attempt.othersSeen) return;
    if (includesFolderArchive(this.state.fileNames)) {
      // A folder is unpacked after this event, with the sender no longer needed:
      // its receive is complete when the call answers.
      this.stopWatchdog();
      return;
    }
    this.complete(attempt);
  }

  private onReceiveAnswered(attempt: Attempt): void {
    attempt.pending = false;
    if (attempt === this.attempt && (attempt.phase === "connecting" || attempt.phase === "receiving")) this.complete(attempt);
  }

  private complete(attempt: Attempt): void {
    this.endAttempt(attempt, "completed");
    stopForegroundServiceInBackground();
    const now = Date.now();
    // The size of the content as the sender described it (a folder's, not its
    // archive's), so that one transfer has one size; else what arrived.
    const fileSize = attempt.preview?.size ?? this.state.transferProgress?.totalBytes ?? 0;
    const duration = attempt.startedAt === null ? 0 : now - attempt.startedAt;
    // Content already present announces no names: the preview named it.
    const fileName =
      this.state.fileNames.length === 0 && attempt.preview ? previewTitle(attempt.preview.fileName) : receivedDisplayName(this.state.fileNames);
    const metadata: TransferMetadata = {
      fileName,
      fileSize,
      duration,
      startTime: attempt.startedAt ?? now,
      endTime: now,
      pathType: receivedPathType(this.state.fileNames),
      downloadPath: attempt.savePath,
    };
    this.set({ isReceiving: false, isTransporting: false, isCompleted: true, transferProgress: null, transferMetadata: metadata });
    useHistoryStore.getState().addRecord({
      direction: "received",
      status: "completed",
      fileName,
      fileSize,
      duration,
      timestamp: now,
      savePath: attempt.savePath,
    });
    void sendSystemNotification({ title: this.translate("common:receiver.downloadCompleted"), body: fileName });
    const settings = useAppSettingStore.getState();
    if (settings.transferSounds) playRingtone(settings.ringtone);
  }

  private onReceiveFailed(attempt: Attempt, error: string, kind: ReceiveErrorKind): void {
    attempt.pending = false;
    if (attempt !== this.attempt || (attempt.phase !== "connecting" && attempt.phase !== "receiving")) return;
    this.endAttempt(attempt, "ended");
    stopForegroundServiceInBackground();
    if (kind === "cancelled") {
      // Aborted by a cancel that was not this screen's (it ends the attempt before cancelling).
      this.recordCancelled();
      this.set({ isReceiving: false, isTransporting: false, isCompleted: false, transferProgress: null });
      return;
    }
    console.error("Failed to receive file:", error);
    this.fail(receiveErrorMessage(kind, attempt.savePath));
  }

  private fail(message: string): void {
    if (useAppSettingStore.getState().transferSounds) playErrorTone();
    this.set({ isReceiving: false, isTransporting: false, isCompleted: false });
    this.showAlert("Transfer Failed", message);
    reportReceiveFailed();
  }

  private onConnectLimit(attempt: Attempt): void {
    if (attempt !== this.attempt || attempt.phase !== "connecting") return;
    this.cancelOwnReceive(attempt);
    this.fail(CONNECT_FAILED_TEXT);
  }

  private recordCancelled(): void {
    useHistoryStore.getState().addRecord({
      direction: "received",
      status: "cancelled",
      fileName: cancelledReceiveName(this.state.fileNames),
      fileSize: 0,
      duration: 0,
      timestamp: Date.now(),
    });
  }

  /** Ends whatever this screen runs and empties it. */
  resetForNewTransfer = (): void => {
    const wasActive = this.state.isReceiving && !this.state.isCompleted;
    const attempt = this.running;
    if (attempt) this.cancelOwnReceive(attempt);
    stopForegroundServiceInBackground();
    if (wasActive) this.recordCancelled();
    this.unlocked = null;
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
  };

  // ---- stall watchdog -------------------------------------------------

  private startWatchdog(): void {
    this.stopWatchdog();
    if (!this.active) return;
    this.watchdog = setInterval(() => this.onWatchdogTick(), WATCHDOG_TICK_MS);
  }

  private stopWatchdog(): void {
    if (this.watchdog !== null) clearInterval(this.watchdog);
    this.watchdog = null;
  }

  private onWatchdogTick(): void {
    const attempt = this.running;
    if (attempt?.phase !== "receiving" || Date.now() - attempt.lastProgressAt <= STALL_LIMIT_MS) return;
    this.resetForNewTransfer();
    this.showAlert("Transfer Timed Out", "The sender may have disconnected or network was lost.");
  }
}
