import type { InboxList } from "./client";
import { isCurrent } from "./channel";
import { isValidPeerKey, ownHintKeyPair, setPeerHintKey } from "./hints";
import { inviteNotification, withCheck, type CheckedInvite, type InviteCheck } from "./invites";
import { isListable, messageKind, parseInvite, parseInviteReply } from "./messages";
import { checkPairAck, checkPairNote } from "./pairing";
import { addContact, dropPendingPairing, invitedDevice, loadContacts, loadDeletedContacts, pendingPairingCode } from "./records";
import type { InboxMessage } from "./types";

// What this device does with the messages of its inbox, from list answers and
// stream events alike. A device becomes a contact only when the user can see
// why: it sent something shown in a conversation, it answered a pairing this
// device started, or it accepted an invitation this device sent. Pairing notes
// count only while this device shows a pairing code, and only when they prove
// the code (pairing.ts).

export interface PendingInvite extends CheckedInvite {
  msgId: string;
  /** As the sender wrote it; never shown (see invites.ts). */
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
  /** Answers a proven pairing note with this device's hint key; never rejects. */
  answerPairing(toDeviceId: string, code: string, partnerKey: string): Promise<void>;
  /** Runs a list request and hands its answer back to handleList. */
  refresh(): Promise<void>;
  /** Checks an invitation against the service's record of the account it names; never rejects. */
  checkInvite(invite: PendingInvite): Promise<InviteCheck>;
  /** This device's id ("" while unknown). */
  ownDeviceId: string;
}

/** A pairing code this device shows: the first pairing note that proves it, in its time, is the partner. */
export interface PairingWindow {
  /** The code shown. */
  code: string;
  /** This device's id: the code's owner. */
  ownerId: string;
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

export class InboxSession {
  private state: InboxSnapshot = { messages: [], invites: [], loading: true };
  private readonly listeners = new Set<() => void>();
  /**
   * When each listed message came through the stream. A list answer replaces
   * the listed messages, but one that came through the stream after that
   * list was requested is newer than the answer and stays.
   */
  private readonly streamedAt = new Map<string, number>();
  /** Invitations being checked, and those whose notification went out. */
  private readonly checking = new Set<string>();
  private readonly notifiedInvites = new Set<string>();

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
      // Invitations that could not be checked (signed out, or the service failed) are tried again.
      for (const invite of this.state.invites) if (invite.status === "unknown") void this.checkInvite(invite.msgId);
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
    this.set({
      invites: [
        ...this.state.invites,
        {
          msgId: message.id,
          senderName: message.senderName,
          senderDeviceId: message.senderId,
          username: invite.username,
          senderUid: invite.uid,
          status: "checking",
        },
      ],
    });
    void this.checkInvite(message.id);
  }

  /** Checks one invitation; its notification goes out after the first check, with what it found. */
  private async checkInvite(msgId: string): Promise<void> {
    const invite = this.state.invites.find((i) => i.msgId === msgId);
    if (!invite || this.checking.has(msgId)) return;
    this.checking.add(msgId);
    let check: InviteCheck;
    try {
      check = await this.effects.checkInvite(invite);
    } catch {
      check = { status: "unknown" };
    } finally {
      this.checking.delete(msgId);
    }
    const current = this.state.invites.find((i) => i.msgId === msgId);
    if (!current) return;
    const checked = withCheck(current, check);
    this.set({ invites: this.state.invites.map((i) => (i.msgId === msgId ? checked : i)) });
    if (!this.notifiedInvites.has(msgId)) {
      this.notifiedInvites.add(msgId);
      const { title, body } = inviteNotification(checked);
      this.effects.notify(title, body);
    }
  }

  private async handleReply(message: InboxMessage): Promise<void> {
    const reply = parseInviteReply(message.token);
    const sent = reply ? invitedDevice(message.senderId, reply.msgId) : null;
    if (reply && sent) {
      // The name is the one the service's record gave when this device invited it.
      const name = sent.name || "Your contact";
      if (reply.accept) {
        addContact(message.senderId, name, { origin: "invite" });
        this.effects.notify(`${name} accepted your invite`, "You can now send files via Quill Inbox");
      } else {
        this.effects.notify(`${name} declined your invite`, "");
      }
    }
    // A reply to nothing this device sent is dropped without a word.
    await this.effects.deleteMessage(message.id);
  }

  private async handlePairing(message: InboxMessage): Promise<void> {
    if (messageKind(message.token) === "pair") await this.takePairNote(message);
    else await this.takePairAnswer(message);
    await this.effects.deleteMessage(message.id);
  }

  /** A note from the device that entered the code this device shows; refused unless it proves the code. */
  private async takePairNote(message: InboxMessage): Promise<void> {
    const window = pairingWindow;
    const inTime = window !== null && (message.createdAt === undefined || message.createdAt >= window.since);
    if (!window || !inTime || !message.senderId) return;
    const proof = await checkPairNote(message.token, window.code, window.ownerId, message.senderId, message.senderName);
    // The first proven note takes the code; a second (the same note through the
    // stream and a list, or a replay) finds the window closed.
    if (!proof || pairingWindow !== window) return;
    pairingWindow = null;
    const name = message.senderName || "Someone";
    if (proof.key && (await isValidPeerKey(proof.key))) setPeerHintKey(message.senderId, proof.key);
    const known = loadContacts().some((c) => c.deviceId === message.senderId);
    if (known || !loadDeletedContacts().has(message.senderId)) addContact(message.senderId, name, { origin: "pairing" });
    window.onPartner({ deviceId: message.senderId, name });
    await this.effects.answerPairing(message.senderId, window.code, proof.key);
  }

  /** The code owner's answer to a pairing this device started; taken only when it proves the code. */
  private async takePairAnswer(message: InboxMessage): Promise<void> {
    const code = pendingPairingCode(message.senderId);
    const myId = this.effects.ownDeviceId;
    if (code === null || !myId) return;
    const own = await ownHintKeyPair().catch(() => null);
    const proof = await checkPairAck(message.token, code, message.senderId, myId, own?.publicText ?? "");
    if (!proof) return;
    dropPendingPairing(message.senderId);
    if (proof.key && (await isValidPeerKey(proof.key))) setPeerHintKey(message.senderId, proof.key);
  }
}
