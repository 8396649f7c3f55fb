import { ownHintKeyPair, peerHintKey, provenTickets } from "../lib/cloud/hints";
import { getDeviceId } from "../lib/cloud/identity";
import { AUTO_RECEIVED_KEY, loadContacts, loadIdTimes, noteIds } from "../lib/cloud/records";
import type { InboxMessage } from "../lib/cloud/types";
import { TicketUnlockError, unlockTicket } from "../lib/ticketPassword";
import {
  autoReceiveReducer,
  HINT_WAIT_MS,
  initialAutoReceive,
  type AutoReceiveEffect,
  type AutoReceiveEvent,
  type AutoReceiveRecord,
  type AutoReceiveState,
  type AutoReceiveTimer,
  type AutoReceiveToast,
} from "./autoReceive";
import { FlowTimers } from "./effects";

// The inbox page's auto-receiver: lists, answers and timers go into the
// auto-receive reducer as events; the effects it answers are performed here.

export interface AutoReceiveDeps {
  saveFolder(): Promise<string>;
  /** Answers what `receive_file` answers (a ReceiveAnswer: the names it saved under). */
  receiveFile(ticket: string, outputPath: string): Promise<unknown>;
  addRecord(record: AutoReceiveRecord): void;
  notify(title: string, body: string): void;
  showToast(toast: AutoReceiveToast): void;
  dismissToast(id: string): void;
}

/** The names a receive's answer says it saved under, when it says. */
function savedNamesOf(answer: unknown): string[] | undefined {
  if (typeof answer !== "object" || answer === null || !("savedNames" in answer)) return undefined;
  const names: unknown = answer.savedNames;
  return Array.isArray(names) && names.every((name) => typeof name === "string") ? names : undefined;
}

export class AutoReceiver {
  private flow: AutoReceiveState;
  private readonly timers = new FlowTimers<AutoReceiveTimer, AutoReceiveEvent>((fire) => void this.dispatch(fire));
  /** The looks at the inbox, one after the other: each reads and notes the ids tried. */
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly deps: AutoReceiveDeps,
    proofWaitMs = HINT_WAIT_MS,
  ) {
    this.flow = initialAutoReceive(proofWaitMs);
  }

  stop(): void {
    void this.dispatch({ type: "stopped" });
  }

  /** A run over the listed messages (when the setting is on and the list changed). */
  run(messages: InboxMessage[], enabled: boolean): void {
    void this.dispatch({ type: "listed", messages, enabled });
  }

  /** Resolves when every run asked for so far has been considered; for tests. */
  settled(): Promise<void> {
    return this.chain;
  }

  /** Runs the reducer; the promise holds the looks at the inbox it started. */
  private dispatch(event: AutoReceiveEvent): Promise<void> {
    const step = autoReceiveReducer(this.flow, event);
    this.flow = step.state;
    return Promise.all(step.effects.map((effect) => this.perform(effect))).then(() => undefined);
  }

  private perform(effect: AutoReceiveEffect): Promise<void> | void {
    switch (effect.type) {
      case "lookUpPaired":
        this.chain = this.chain
          .then(() => this.lookUpPaired(effect.list, effect.messages))
          .catch((error: unknown) => console.error("Auto-receive failed to look at the inbox:", error));
        return;
      case "prove":
        return this.prove(effect.list, effect.messages);
      case "noteTried":
        noteIds(AUTO_RECEIVED_KEY, effect.ids);
        return;
      case "startTimer":
        this.timers.start(effect.timer, effect.ms, effect.fire);
        return;
      case "stopTimer":
        this.timers.stop(effect.timer);
        return;
      case "askFolder":
        void this.deps
          .saveFolder()
          .catch(() => "")
          .then((folder) => this.dispatch({ type: "folderKnown", job: effect.job, folder, now: Date.now() }));
        return;
      case "unlock":
        void unlockTicket(effect.token, effect.password).then(
          (ticket) => this.dispatch({ type: "unlocked", job: effect.job, ticket, now: Date.now() }),
          (error: unknown) =>
            this.dispatch({ type: "unlockFailed", job: effect.job, wrongPassword: error instanceof TicketUnlockError && error.reason === "wrong-password" }),
        );
        return;
      case "receive":
        void this.deps.receiveFile(effect.ticket, effect.folder).then(
          (answer) => this.dispatch({ type: "received", job: effect.job, now: Date.now(), savedNames: savedNamesOf(answer) }),
          (error: unknown) => this.dispatch({ type: "receiveFailed", job: effect.job, error, now: Date.now() }),
        );
        return;
      case "history":
        this.deps.addRecord(effect.record);
        return;
      case "notify":
        this.deps.notify(effect.title, effect.body);
        return;
      case "toast":
        this.deps.showToast(effect.toast);
        return;
      case "dismissToast":
        this.deps.dismissToast(effect.id);
        return;
    }
  }

  private lookUpPaired(list: number, messages: readonly InboxMessage[]): Promise<void> | undefined {
    if (this.flow.stopped || list !== this.flow.list) return undefined;
    const contacts = new Set(loadContacts().map((c) => c.deviceId));
    // Only a device this one paired with can prove a ticket; nothing else is taken.
    const paired = new Set(messages.map((m) => m.senderId).filter((id) => contacts.has(id) && peerHintKey(id) !== undefined));
    return this.dispatch({ type: "pairedKnown", list, paired });
  }

  private async prove(list: number, messages: readonly InboxMessage[]): Promise<void> {
    const own = await ownHintKeyPair().catch(() => null);
    const ownId = await getDeviceId().catch(() => null);
    const proven = await provenTickets(messages, own, ownId, peerHintKey);
    await this.dispatch({ type: "provenKnown", list, proven, tried: new Set(loadIdTimes(AUTO_RECEIVED_KEY).keys()), now: Date.now() });
  }
}
