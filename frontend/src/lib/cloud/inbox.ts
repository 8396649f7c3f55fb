import type { InboxList } from "./client";
import { isCurrent } from "./channel";
import { isValidPeerKey, ownHintKeyPair, setPeerHintKey } from "./hints";
import { alreadyContactText, contactsFullText, takePairAnswer } from "./joining";
import { inviteNotification, withCheck, type CheckedInvite, type InviteCheck } from "./invites";
import { isListable, messageKind, parseInvite, parseInviteReply } from "./messages";
import { answerPairNote, checkPairConfirm, parsePairConfirm, parsePairNote, type OwnerState } from "./pairing";
import { addContact, invitedDevice, knownPairingPartner, loadDeletedContacts } from "./records";
import type { InboxMessage } from "./types";

// What this device does with the messages of its inbox, from list answers and
// stream events alike. A device becomes a contact only when the user can see
// why: it sent something shown in a conversation, it answered a pairing this
// device started, or it accepted an invitation this device sent. Pairing notes
// count only while this device shows a pairing code: the first one is answered
// and takes the code, and its sender becomes a contact only when its
// confirmation proves it used the same code (pairing.ts).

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
  /** Sends the answer to a pairing note; never rejects. */
  answerPairing(toDeviceId: string, token: string): Promise<void>;
  /** Runs a list request and hands its answer back to handleList. */
  refresh(): Promise<void>;
  /** Checks an invitation against the service's record of the account it names; never rejects. */
  checkInvite(invite: PendingInvite): Promise<InviteCheck>;
}

/** Why a code shown can no longer pair, or why its partner was not added. */
export type PairingEnd = { kind: "used" } | { kind: "known"; name: string } | { kind: "removed"; name: string } | { kind: "full"; name: string };

/**
 * A pairing code this device shows. The first well-formed note sent in its
 * time is answered and takes the code (one guess per code); its sender is the
 * partner when its confirmation checks. A wrong confirmation, a second note,
 * or a note from a device already known ends the code.
 */
export interface PairingWindow {
  /** The code shown. */
  code: string;
  /** This device's id: the code's owner. */
  ownerId: string;
  /** Unix ms when the code was made; notes created before it are someone else's. */
  since: number;
  onPartner(partner: { deviceId: string; name: string }): void;
  onEnded(end: PairingEnd): void;
}

let pairingWindow: PairingWindow | null = null;
/** The note the window's code answered; its state once the answer is made. */
let answered: { window: PairingWindow; msgId: string; name: string; state: OwnerState | null } | null = null;

export function openPairingWindow(window: PairingWindow): void {
  pairingWindow = window;
  answered = null;
}

export function closePairingWindow(window: PairingWindow): void {
  if (pairingWindow !== window) return;
  pairingWindow = null;
  answered = null;
}

export const CODE_USED_TEXT = "This code was used. Generate a new one.";

/** What the pairing panel says when a code ends without a partner added. */
export function pairingEndText(end: PairingEnd): string {
  switch (end.kind) {
    case "used":
      return CODE_USED_TEXT;
    case "known":
      return alreadyContactText(end.name);
    case "removed":
      return `${end.name} was not added: you removed this device from your contacts. To add it again, enter a code it shows.`;
    case "full":
      return contactsFullText(end.name);
  }
}

function endPairingWindow(window: PairingWindow, end: PairingEnd): void {
  closePairingWindow(window);
  window.onEnded(end);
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
        else if (kind === "pair" || kind === "pair-ack" || kind === "pair-confirm") await this.handlePairing(message);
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
    if (kind === "pair" || kind === "pair-ack" || kind === "pair-confirm") {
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
    const kind = messageKind(message.token);
    if (kind === "pair") await this.takePairNote(message);
    else if (kind === "pair-confirm") await this.takePairConfirm(message);
    else await takePairAnswer(message);
    await this.effects.deleteMessage(message.id);
  }

  /** A note from a device that entered the code this device shows: the first one is answered. */
  private async takePairNote(message: InboxMessage): Promise<void> {
    const window = pairingWindow;
    const inTime = window !== null && (message.createdAt === undefined || message.createdAt >= window.since);
    // What is not a note (an older form, or noise) is no guess at the code.
    if (!window || !inTime || !message.senderId || !parsePairNote(message.token)) return;
    if (answered?.window === window) {
      // The same note again (stream and list) changes nothing; another one
      // would be a second guess: the code ends, and the owner makes another.
      if (answered.msgId !== message.id) endPairingWindow(window, { kind: "used" });
      return;
    }
    // A pairing never replaces what this device knows of a device.
    const known = knownPairingPartner(message.senderId);
    if (known) {
      endPairingWindow(window, { kind: "known", name: known.name });
      return;
    }
    const taken = { window, msgId: message.id, name: message.senderName, state: null as OwnerState | null };
    answered = taken;
    const own = await ownHintKeyPair().catch(() => null);
    const answer = await answerPairNote(message.token, window.code, window.ownerId, message.senderId, message.senderName, own?.publicText ?? null);
    if (!answer || answered !== taken) return;
    taken.state = answer.state;
    await this.effects.answerPairing(message.senderId, answer.token);
  }

  /** The confirmation of the note the code answered: the partner is added, or the code ends. */
  private async takePairConfirm(message: InboxMessage): Promise<void> {
    const taken = answered;
    const window = pairingWindow;
    if (!taken?.state || taken.window !== window || message.senderId !== taken.state.joinerId) return;
    if (parsePairConfirm(message.token) === null) return;
    if (!checkPairConfirm(message.token, taken.state)) {
      endPairingWindow(window, { kind: "used" });
      return;
    }
    const name = taken.name || "Someone";
    const deviceId = taken.state.joinerId;
    // A device the user deleted is not brought back by someone else's pairing;
    // the panel says "Connected!" only for a partner that did join the contacts.
    if (loadDeletedContacts().has(deviceId)) {
      endPairingWindow(window, { kind: "removed", name });
      return;
    }
    if (!addContact(deviceId, name, { origin: "pairing" })) {
      endPairingWindow(window, knownPairingPartner(deviceId) ? { kind: "known", name } : { kind: "full", name });
      return;
    }
    closePairingWindow(window);
    if (taken.state.joinerKey && (await isValidPeerKey(taken.state.joinerKey))) setPeerHintKey(deviceId, taken.state.joinerKey);
    window.onPartner({ deviceId, name });
  }
}
