import type { InboxList } from "./client";
import { isCurrent } from "./channel";
import { isValidPeerKey, setPeerHintKey } from "./hints";
import { isListable, messageKind, pairingKey, parseInvite, parseInviteReply } from "./messages";
import { addContact, invitedDevice, loadContacts, loadDeletedContacts, takePendingPairing } from "./records";
import type { InboxMessage } from "./types";

// What this device does with the messages of its inbox, from list answers and
// stream events alike. A device becomes a contact only when the user can see
// why: it sent something shown in a conversation, it answered a pairing this
// device started, or it accepted an invitation this device sent. Pairing notes
// count only while this device shows a pairing code.

export interface PendingInvite {
  msgId: string;
  senderName: string;
  senderDeviceId: string;
  username: string;
  senderUid: string;
}

export interface InboxSnapshot {
  messages: InboxMessage[];
  invites: PendingInvite[];
  loading: boolean;
}

export interface InboxEffects {
  notify(title: string, body: string): void;
  /** Deletes a message on the service; never rejects. */
  deleteMessage(msgId: string): Promise<void>;
  /** Answers a pairing note with this device's hint key; never rejects. */
  answerPairing(toDeviceId: string): Promise<void>;
  /** Runs a list request and hands its answer back to handleList. */
  refresh(): Promise<void>;
}

/** A pairing code this device shows: the first pairing note that arrives in its time is the partner. */
export interface PairingWindow {
  /** Unix ms when the code was made; notes created before it are someone else's. */
  since: number;
  onPartner(partner: { deviceId: string; name: string }): void;
}

let pairingWindow: PairingWindow | null = null;

export function openPairingWindow(window: PairingWindow): void {
  pairingWindow = window;
}

export function closePairingWindow(window: PairingWindow): void {
  if (pairingWindow === window) pairingWindow = null;
}

const TICKET_TITLE = (name: string) => `New ticket from ${name}`;
const TICKET_BODY = "Open Quill Inbox to receive the file";
const INVITE_TITLE = (name: string) => `${name} wants to connect`;
const INVITE_BODY = (user: string) => `@${user} sent you a contact invite — open QuillFerry to accept or decline`;

export class InboxSession {
  private state: InboxSnapshot = { messages: [], invites: [], loading: true };
  private readonly listeners = new Set<() => void>();
  /**
   * When each listed message came through the stream. A list answer replaces
   * the listed messages, but one that came through the stream after that
   * list was requested is newer than the answer and stays.
   */
  private readonly streamedAt = new Map<string, number>();

  constructor(private effects: InboxEffects) {}

  /** The effects change when the screen learns the device id. */
  setEffects(effects: InboxEffects): void {
    this.effects = effects;
  }

  snapshot = (): InboxSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<InboxSnapshot>): void {
    this.state = { ...this.state, ...change };
    if (change.messages) {
      const kept = new Set(change.messages.map((m) => m.id));
      for (const id of this.streamedAt.keys()) if (!kept.has(id)) this.streamedAt.delete(id);
    }
    for (const listener of this.listeners) listener();
  }

  listDone(): void {
    if (this.state.loading) this.set({ loading: false });
  }

  removeMessage(msgId: string): void {
    this.set({ messages: this.state.messages.filter((m) => m.id !== msgId) });
  }

  removeInvite(msgId: string): void {
    this.set({ invites: this.state.invites.filter((i) => i.msgId !== msgId) });
  }

  prune(now: number): void {
    const kept = this.state.messages.filter((m) => isCurrent(m, now));
    if (kept.length !== this.state.messages.length) this.set({ messages: kept });
  }

  /** Handling of one list answer; `requestedAt` is when its request was sent (Date.now()). */
  async handleList(list: InboxList, requestedAt = -Infinity): Promise<void> {
    try {
      const answer = list.messages;
      for (const message of answer) {
        if (messageKind(message.token) === "invite") this.addInvite(message);
      }
      for (const message of answer) {
        const kind = messageKind(message.token);
        if (kind === "invite-accept" || kind === "invite-decline") await this.handleReply(message);
        else if (kind === "pair" || kind === "pair-ack") await this.handlePairing(message);
      }
      const listable = answer.filter((m) => isListable(m.token));
      const ids = new Set(listable.map((m) => m.id));
      const previous = this.state.messages.filter((m) => ids.has(m.id) || (this.streamedAt.get(m.id) ?? -Infinity) >= requestedAt);
      const known = new Set(previous.map((m) => m.id));
      const added = listable.filter((m) => !known.has(m.id));
      for (const message of added) {
        this.effects.notify(TICKET_TITLE(message.senderName), TICKET_BODY);
        this.adoptSender(message);
      }
      this.set({ messages: [...previous, ...added] });
    } finally {
      this.listDone();
    }
  }

  /** Handling of one stream message. */
  handleMessage(message: InboxMessage): void {
    const kind = messageKind(message.token);
    if (kind === "pair" || kind === "pair-ack") {
      void this.handlePairing(message);
      return;
    }
    if (this.state.messages.some((m) => m.id === message.id)) return;
    if (kind === "invite") {
      this.addInvite(message);
      return;
    }
    if (kind === "invite-accept" || kind === "invite-decline") {
      setTimeout(() => void this.effects.refresh(), 100);
      return;
    }
    if (kind === "control") return;
    if (kind === "ticket") this.effects.notify(TICKET_TITLE(message.senderName), TICKET_BODY);
    this.adoptSender(message);
    this.streamedAt.set(message.id, Date.now());
    this.set({ messages: [...this.state.messages, message] });
  }

  /** A shown message brings its sender into the contacts (unless the user deleted it). */
  private adoptSender(message: InboxMessage): void {
    const kind = messageKind(message.token);
    if (kind === "hint") return;
    addContact(message.senderId, message.senderName, { origin: "message" });
  }

  private addInvite(message: InboxMessage): void {
    if (this.state.invites.some((i) => i.msgId === message.id)) return;
    const invite = parseInvite(message.token);
    if (!invite) return;
    this.effects.notify(INVITE_TITLE(message.senderName), INVITE_BODY(invite.username));
    this.set({
      invites: [
        ...this.state.invites,
        { msgId: message.id, senderName: message.senderName, senderDeviceId: message.senderId, username: invite.username, senderUid: invite.uid },
      ],
    });
  }

  private async handleReply(message: InboxMessage): Promise<void> {
    const reply = parseInviteReply(message.token);
    if (reply && invitedDevice(message.senderId, reply.msgId)) {
      if (reply.accept) {
        addContact(message.senderId, message.senderName, { origin: "invite" });
        this.effects.notify(`${message.senderName} accepted your invite`, "You can now send files via Quill Inbox");
      } else {
        this.effects.notify(`${message.senderName} declined your invite`, "");
      }
    }
    // A reply to nothing this device sent is dropped without a word.
    await this.effects.deleteMessage(message.id);
  }

  private async handlePairing(message: InboxMessage): Promise<void> {
    const kind = messageKind(message.token);
    const key = pairingKey(message.token);
    const validKey = key !== null && (await isValidPeerKey(key));
    if (kind === "pair") {
      const window = pairingWindow;
      const inTime = window !== null && (message.createdAt === undefined || message.createdAt >= window.since);
      if (window && inTime && message.senderId) {
        pairingWindow = null;
        const name = message.senderName || "Someone";
        if (validKey) setPeerHintKey(message.senderId, key);
        const known = loadContacts().some((c) => c.deviceId === message.senderId);
        if (!known && !loadDeletedContacts().has(message.senderId)) addContact(message.senderId, name, { origin: "pairing" });
        else if (known) addContact(message.senderId, name, { origin: "pairing" });
        window.onPartner({ deviceId: message.senderId, name });
        await this.effects.answerPairing(message.senderId);
      }
    } else if (takePendingPairing(message.senderId) && validKey) {
      // The code's owner answered a pairing this device started.
      setPeerHintKey(message.senderId, key);
    }
    await this.effects.deleteMessage(message.id);
  }
}
