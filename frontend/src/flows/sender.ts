import { errorText } from "../lib/bridge-errors";
import {
  bundleFilesForTransfer,
  checkPathType,
  compressForTransfer,
  getFileSize,
  onNativeEvent,
  readShareEvent,
  startSharing as startSharingCommand,
  stopSharing as stopSharingCommand,
} from "../lib/commands";
import { outcomeOf } from "../lib/outcome";
import { protectTicket } from "../lib/ticketPassword";
import { useAppSettingStore } from "../stores/settings";
import { useTransferStore, type PathType, type TransferValues } from "../stores/transfer";
import { FlowTimers, runFlowEffect } from "./effects";
import { initialSendInner, sendReducer, type SendEffect, type SendEvent, type SendFlowInner, type SendTimer, type SendTimerFire } from "./send";
import { checkShare, watchShare } from "./transferTracker";

export { displayNameOf } from "../lib/sendView";
export { SHARE_CHECK_INTERVAL_MS } from "./transferTracker";

// The sending side of the main window: feeds the send reducer with the native
// transfer events, the answers of its commands and its timers, writes the view
// it answers into useTransferStore (the layout's pill and the transfer page
// read it too), and performs its effects.
//
// Transfer events reach every window. A share's start, completion and
// failure name it by its ticket, and only those of our own share count; its
// progress names none, and the transfer tracker decides whether the share
// this window holds is the one running.

const COPY_FLAG_MS = 2000;

export type Translate = (key: string) => string;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * The sending side of one window. `attach` subscribes to the native events
 * and the store and answers the function that undoes it. The main window has
 * one for its whole life (`mainSender`), whichever section it shows.
 */
export class SenderController {
  private inner: SendFlowInner = initialSendInner;
  private readonly timers = new FlowTimers<SendTimer, SendTimerFire>((fire) => void this.dispatch(fire));
  // Handlers run one after another in arrival order: a start that is still
  // being checked with the shell must not be overtaken by its own completion.
  private queue: Promise<void> = Promise.resolve();
  /** The caller of a share request waits for its answer. */
  private answerStart: ((started: boolean) => void) | null = null;
  private translate: Translate;

  constructor(translate: Translate = (key) => key) {
    this.translate = translate;
    this.dispatch({ type: "viewChanged", previous: useTransferStore.getState() });
  }

  /** The lookup of the alert texts; it follows the language. */
  setTranslate(translate: Translate) {
    this.translate = translate;
  }

  private alert(titleKey: string, descriptionKey: string, detail: string): void {
    useTransferStore.getState().showAlert(this.translate(titleKey), `${this.translate(descriptionKey)}: ${detail}`, "error");
  }

  /** Runs one event through the reducer; resolves once the effects the caller waits for are done. */
  private dispatch(event: SendEvent): Promise<void> {
    const view: TransferValues = useTransferStore.getState();
    const { state, effects } = sendReducer({ view, inner: this.inner }, event);
    this.inner = state.inner;
    if (state.view !== view) useTransferStore.setState(state.view);
    return Promise.all(effects.map((effect) => this.perform(effect))).then(() => undefined);
  }

  private perform(effect: SendEffect): Promise<void> | void {
    switch (effect.type) {
      case "checkPathType":
        return checkPathType(effect.path).then(
          (kind: PathType) => this.dispatch({ type: "pathTypeKnown", path: effect.path, kind }),
          (error: unknown) => {
            console.error("Failed to check path type:", error);
            return this.dispatch({ type: "pathTypeKnown", path: effect.path, kind: null });
          },
        );
      case "bundle":
        return bundleFilesForTransfer(effect.paths).then(
          (path) => this.dispatch({ type: "bundled", path }),
          (error: unknown) => this.dispatch({ type: "shareFailed", error: errorText(error) }),
        );
      case "pack":
        return compressForTransfer(effect.folder).then(
          (path) => this.dispatch({ type: "packed", path, folder: effect.folder }),
          () => this.dispatch({ type: "packed", path: null, folder: effect.folder }),
        );
      case "startShare": {
        const deviceName = useAppSettingStore.getState().deviceName;
        return startSharingCommand(effect.path, deviceName === "" ? undefined : deviceName).then(
          (ticket) => this.dispatch({ type: "shareAnswered", ticket }),
          (error: unknown) => this.dispatch({ type: "shareFailed", error: errorText(error) }),
        );
      }
      case "lockTicket":
        return protectTicket(effect.ticket, effect.password).then(
          (shown) => this.dispatch({ type: "ticketShown", shown }),
          (error: unknown) => this.dispatch({ type: "shareFailed", error: errorText(error) }),
        );
      case "stopShare": {
        const { ticket, answer } = effect;
        const stopping = outcomeOf(() => stopSharingCommand(ticket)).then((outcome) => {
          if (answer) return this.dispatch(outcome.ok ? { type: "stopAnswered", ticket, now: Date.now() } : { type: "stopFailed", ticket, error: outcome.error });
          if (!outcome.ok) console.warn("Background cleanup failed (non-critical):", outcome.error);
        });
        return effect.wait ? stopping : undefined;
      }
      case "readSize":
        return getFileSize(effect.path).then(
          (size) => this.dispatch({ type: "sizeRead", record: effect.record, size }),
          (error: unknown) => {
            console.error("[useSender] transfer-completed: failed to get file size:", error);
            return this.dispatch({ type: "sizeRead", record: effect.record, size: null });
          },
        );
      case "pause":
        return sleep(effect.ms).then(() => this.dispatch({ ...effect.then, now: Date.now() }));
      case "answer":
        this.answerStart?.(effect.started);
        this.answerStart = null;
        return;
      case "alert":
        this.alert(effect.titleKey, effect.descriptionKey, effect.detail);
        return;
      default:
        runFlowEffect(effect, { timers: this.timers, translate: this.translate });
    }
  }

  attach(): () => void {
    const enqueue = (handler: () => Promise<void>) => {
      this.queue = this.queue.then(handler).catch((error: unknown) => console.error("Transfer event handler failed:", error));
    };
    const unlisten = [
      onNativeEvent("quill:transfer-started", (payload) => enqueue(() => this.onStarted(payload))),
      onNativeEvent("quill:transfer-progress", (payload) => enqueue(() => this.dispatch({ type: "progress", payload }))),
      onNativeEvent("quill:transfer-completed", (payload) => enqueue(() => this.ifOwn(payload, { type: "completed" }))),
      onNativeEvent("quill:transfer-failed", (payload) => enqueue(() => this.ifOwn(payload, { type: "failed", now: Date.now() }))),
    ];
    const unsubscribe = useTransferStore.subscribe((_state, previous) => void this.dispatch({ type: "viewChanged", previous }));
    const unwatch = watchShare(() => void this.checkShareStillOurs());
    // A page that comes back to a share it left may find it ended meanwhile.
    void this.checkShareStillOurs();
    return () => {
      for (const stop of unlisten) stop();
      unsubscribe();
      unwatch();
      this.timers.stopAll();
    };
  }

  /** An event of a share that is not ours (another window's, or one after ours ended) changes nothing here. */
  private ifOwn(payload: unknown, event: SendEvent): Promise<void> {
    const ticket = useTransferStore.getState().shareTicket;
    if (!ticket || readShareEvent(payload) !== ticket) return Promise.resolve();
    return this.dispatch(event);
  }

  private async onStarted(payload: unknown): Promise<void> {
    const ticket = useTransferStore.getState().shareTicket;
    if (!ticket) return;
    // Another share started: ours may have been ended elsewhere to make room.
    if (readShareEvent(payload) !== ticket) return this.checkShareStillOurs();
    const verdict = await checkShare(ticket);
    await this.dispatch({ type: "started", ticket, verdict, now: Date.now() });
  }

  /** The view of a share that the shell no longer runs is cleared. */
  private async checkShareStillOurs(): Promise<void> {
    const { shareTicket: ticket, viewState } = useTransferStore.getState();
    if (!ticket || (viewState !== "SHARING" && viewState !== "TRANSPORTING")) return;
    await this.dispatch({ type: "shareChecked", ticket, verdict: await checkShare(ticket) });
  }

  /** One item in place of the current selection; its kind is asked of the shell unless given. */
  async handleFileSelect(path: string, kind?: "file" | "directory"): Promise<void> {
    await this.dispatch({ type: "selected", path, kind: kind ?? null });
  }

  handleMultiSelect(paths: string[]) {
    void this.dispatch({ type: "multiSelected", paths });
  }

  clearSelectedPath() {
    void this.dispatch({ type: "selectionCleared" });
  }

  /** Answers whether a share now waits for a receiver. */
  async startSharing(password?: string): Promise<boolean> {
    const answer = new Promise<boolean>((resolve) => {
      const earlier = this.answerStart;
      // A request made while another is starting is answered like that one.
      this.answerStart = (started) => {
        earlier?.(started);
        resolve(started);
      };
    });
    await this.dispatch({ type: "shareRequested", password });
    return answer;
  }

  /** Stop, leave the completion screen, or end a multi-receive share; the same for every caller. */
  async stopSharing(): Promise<void> {
    try {
      await this.dispatch({ type: "stopRequested", now: Date.now() });
    } catch (error) {
      console.error("Failed to stop sharing:", error);
      this.alert("common:errors.stopSharingFailed", "common:errors.stopSharingFailedDesc", errorText(error));
    }
  }

  async copyTicket(): Promise<void> {
    const { ticket, markCopied } = useTransferStore.getState();
    if (!ticket) return;
    try {
      await navigator.clipboard.writeText(ticket);
      markCopied(true);
      setTimeout(() => useTransferStore.getState().markCopied(false), COPY_FLAG_MS);
    } catch (error) {
      console.error("Failed to copy ticket:", error);
      this.alert("common:errors.copyFailed", "common:errors.copyFailedDesc", errorText(error));
    }
  }
}

// The main window's sender. The Send page comes and goes with the section the
// window shows, but its share goes on: whoever holds the sender (the window's
// frame, for the window's life) keeps it listening, so a share that completes
// or fails while another section is on screen is still stopped, recorded and
// shown as it ended.
let main: SenderController | null = null;
let holders = 0;
let detachMain: (() => void) | null = null;

/** The main window's sender, made on first use. */
export function mainSender(): SenderController {
  main ??= new SenderController();
  return main;
}

/** Keeps the main sender listening until the answered function is called. */
export function holdMainSender(): () => void {
  if (holders++ === 0) detachMain = mainSender().attach();
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    if (--holders > 0) return;
    detachMain?.();
    detachMain = null;
  };
}

/** Lets an unheld main sender go: the next use starts afresh (each test case does). */
export function forgetMainSender(): void {
  if (holders === 0) main = null;
}
