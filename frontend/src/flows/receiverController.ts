import { errorText, kindOf } from "../lib/bridge-errors";
import { cancelReceive, checkTicket, fetchTicketMetadata, newReceiveId, onNativeEvent, receiveFile } from "../lib/commands";
import { toReceiveErrorKind, toTicketPreview } from "../lib/receiver";
import { downloadDir } from "../lib/shell/path";
import { TicketUnlockError, hasTicketPassword, unlockTicket } from "../lib/ticketPassword";
import { i18n } from "../lib/translations";
import { reportReceiveFailed } from "../stores/receiveStatus";
import { FlowTimers, runFlowEffect } from "./effects";
import {
  initialReceiveFlow,
  receiveReducer,
  type ReceiveEffect,
  type ReceiveEvent,
  type ReceiveFlowState,
  type ReceiverState,
  type ReceiveTimer,
  type ReceiveTimerFire,
} from "./receive";

export {
  CONNECT_LIMIT_MS,
  initialReceiverState,
  PREVIEW_DELAY_MS,
  PREVIEW_LIMIT_MS,
  PROGRESS_REDRAW_MS,
  STALL_LIMIT_MS,
  WATCHDOG_TICK_MS,
  type AlertDialog,
  type ReceiverState,
  type TicketState,
} from "./receive";

// The Receive screen's controller: native events, answers and timers go into
// the receive reducer as events; the effects it answers are performed here.
// Each receive is started with an id of its own, and `cancel_receive` with
// that id stops this screen's receive only.

export interface ReceiverOptions {
  /** Looks up a translation key; the window's translations by default. */
  translate?: (key: string) => string;
}

type Listener = () => void;

export class ReceiverController {
  private flow: ReceiveFlowState = initialReceiveFlow;
  private readonly listeners = new Set<Listener>();
  private readonly translate: (key: string) => string;
  private readonly timers = new FlowTimers<ReceiveTimer, ReceiveTimerFire>((fire) => this.dispatch({ ...fire, now: Date.now() }));
  private unlisten: (() => void)[] = [];

  constructor(options: ReceiverOptions = {}) {
    this.translate = options.translate ?? ((key) => i18n.t(key));
  }

  getState = (): ReceiverState => this.flow.view;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private dispatch(event: ReceiveEvent): void {
    const before = this.flow.view;
    const { state, effects } = receiveReducer(this.flow, event);
    this.flow = state;
    if (state.view !== before) for (const listener of [...this.listeners]) listener();
    for (const effect of effects) this.perform(effect);
  }

  private perform(effect: ReceiveEffect): void {
    switch (effect.type) {
      case "findDownloads":
        downloadDir().then(
          (path) => this.dispatch(effect.for === "mount" ? { type: "downloadsFound", path } : { type: "folderFound", path: path.trim() }),
          (error: unknown) => {
            if (effect.for === "mount") console.error("Failed to get downloads directory:", error);
            else this.dispatch({ type: "folderFound", path: "" });
          },
        );
        break;
      case "checkTicket":
        checkTicket(effect.ticket).then(
          (valid) => this.dispatch({ type: "ticketChecked", generation: effect.generation, ticket: effect.ticket, valid }),
          (error: unknown) => {
            console.warn("Failed to check the ticket:", error);
            this.dispatch({ type: "ticketChecked", generation: effect.generation, ticket: effect.ticket, valid: null });
          },
        );
        break;
      case "fetchPreview":
        fetchTicketMetadata(effect.ticket).then(
          (metadata) => this.dispatch({ type: "previewAnswered", generation: effect.generation, preview: toTicketPreview(metadata) }),
          (error: unknown) => {
            console.warn("Failed to fetch ticket preview metadata:", error);
            this.dispatch({ type: "previewFailed", generation: effect.generation, kind: toReceiveErrorKind(kindOf(error)) });
          },
        );
        break;
      case "receiveFile":
        receiveFile(effect.ticket, effect.folder, effect.id).then(
          (saved) => this.dispatch({ type: "receiveAnswered", id: effect.id, now: Date.now(), saved }),
          (error: unknown) =>
            this.dispatch({ type: "receiveFailed", id: effect.id, error: errorText(error), kind: toReceiveErrorKind(kindOf(error)), now: Date.now() }),
        );
        break;
      case "cancelReceive":
        cancelReceive(effect.id).catch(() => {});
        break;
      case "reportFailed":
        reportReceiveFailed();
        break;
      default:
        runFlowEffect(effect, { timers: this.timers, translate: this.translate });
    }
  }

  /** Subscribes to the receive events and asks for the Downloads folder; undone by `stop`. */
  start(): void {
    if (this.flow.active) return;
    const native = (kind: "started" | "progress" | "file-names" | "completed") => (payload: unknown) =>
      this.dispatch({ type: "native", kind, payload, now: Date.now() });
    this.unlisten = [
      onNativeEvent("quill:receive-started", native("started")),
      onNativeEvent("quill:receive-progress", native("progress")),
      onNativeEvent("quill:receive-file-names", native("file-names")),
      onNativeEvent("quill:receive-completed", native("completed")),
    ];
    this.dispatch({ type: "mounted" });
  }

  /**
   * Stops listening and stops the timers. A running receive is left to the
   * native side: the screen may be mounted again (React does so in development).
   */
  stop(): void {
    this.unlisten.forEach((stop) => stop());
    this.unlisten = [];
    this.dispatch({ type: "unmounted" });
  }

  handleTicketChange = (text: string): void => this.dispatch({ type: "ticketChanged", text });

  /**
   * Unlocks a password-protected ticket. Answers null on success (the preview
   * then loads) or the text to show under the password field.
   */
  unlock = async (password: string): Promise<string | null> => {
    const text = this.flow.view.ticket.trim();
    if (!hasTicketPassword(text)) return null;
    try {
      const ticket = await unlockTicket(text, password);
      this.dispatch({ type: "unlocked", text, ticket });
      return null;
    } catch (error) {
      if (error instanceof TicketUnlockError) return error.message;
      throw error;
    }
  };

  showAlert = (title: string, description: string): void => this.dispatch({ type: "alertShown", title, description });

  closeAlert = (): void => this.dispatch({ type: "alertClosed" });

  handleReceive = async (): Promise<void> => this.dispatch({ type: "receivePressed", id: newReceiveId() });

  /** Ends whatever this screen runs and empties it. */
  resetForNewTransfer = (): void => this.dispatch({ type: "reset", now: Date.now() });
}
