import { describe, expect, it, vi } from "vitest";
import { generateHintKeyPair, peerHintKey } from "./hints";
import { closePairingWindow, InboxSession, openPairingWindow, type PairingWindow } from "./inbox";
import { loadContacts, markContactDeleted, noteSentInvite, notePendingPairing } from "./records";
import type { InboxMessage } from "./types";

function session() {
  const effects = {
    notify: vi.fn(),
    deleteMessage: vi.fn(async () => {}),
    answerPairing: vi.fn(async () => {}),
    refresh: vi.fn(async () => {}),
  };
  return { inbox: new InboxSession(effects), effects };
}

let n = 0;
const msg = (token: string, senderId = "dev-x", senderName = "Xavier", extra: Partial<InboxMessage> = {}): InboxMessage => ({
  id: `m${++n}`,
  token,
  senderName,
  senderId,
  createdAt: Date.now(),
  ...extra,
});
const list = (...messages: InboxMessage[]) => ({ ok: true, messages });

describe("inbox handling", () => {
  it("keeps what the stream brought after a list was requested, and drops what the list no longer holds", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const { inbox } = session();
      const old = msg("blobOLD", "dev-a", "Alice");
      inbox.handleMessage(old);
      vi.setSystemTime(Date.now() + 1_000);
      const requestedAt = Date.now();
      const ticket = msg("blob::pw:v1.y", "dev-a", "Alice");
      vi.setSystemTime(Date.now() + 1_000);
      const hint = msg(`PWDHINT:${ticket.id}:AAAA`, "dev-a", "Alice");
      inbox.handleMessage(ticket);
      inbox.handleMessage(hint);
      // The answer to a request sent before the hint came: it knows the ticket only.
      await inbox.handleList(list(ticket), requestedAt);
      expect(inbox.snapshot().messages.map((m) => m.id)).toEqual([ticket.id, hint.id]);
      // A later answer without the hint: it was deleted on the service.
      await inbox.handleList(list(ticket), Date.now() + 1);
      expect(inbox.snapshot().messages.map((m) => m.id)).toEqual([ticket.id]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("lists tickets and hints, notifies once each, and adds only senders of shown messages", async () => {
    const { inbox, effects } = session();
    const ticket = msg("blob::pw:v1.x", "dev-a", "Alice");
    const hint = msg("PWDHINT:m1:AAAA", "dev-h", "Hinter");
    const control = msg("CANCEL:1", "dev-c", "Ctl");
    await inbox.handleList(list(ticket, hint, control));
    await inbox.handleList(list(ticket, hint, control));
    expect(inbox.snapshot().messages.map((m) => m.id)).toEqual([ticket.id, hint.id]);
    expect(effects.notify).toHaveBeenCalledTimes(2);
    expect(effects.notify).toHaveBeenCalledWith("New ticket from Alice", "Open Quill Inbox to receive the file");
    expect(loadContacts()).toEqual([{ deviceId: "dev-a", deviceName: "Alice", origin: "message" }]);
    expect(inbox.snapshot().loading).toBe(false);
  });

  it("keeps one pending invitation per message id from lists and the stream", async () => {
    const { inbox, effects } = session();
    const invite = msg("INVITE:bob:uid-b", "dev-b", "Bob");
    await inbox.handleList(list(invite));
    await inbox.handleList(list(invite));
    inbox.handleMessage(invite);
    expect(inbox.snapshot().invites).toEqual([{ msgId: invite.id, senderName: "Bob", senderDeviceId: "dev-b", username: "bob", senderUid: "uid-b" }]);
    expect(effects.notify).toHaveBeenCalledTimes(1);
    expect(effects.notify).toHaveBeenCalledWith("Bob wants to connect", "@bob sent you a contact invite — open QuillFerry to accept or decline");
    expect(loadContacts()).toEqual([]);
  });

  it("takes an acceptance only from a device this device invited", async () => {
    const { inbox, effects } = session();
    noteSentInvite("dev-b", "inv-1");
    const forged = msg("INVITE_ACCEPT:inv-1", "dev-mallory", "Bob");
    const wrongMessage = msg("INVITE_ACCEPT:inv-9", "dev-b", "Bob");
    const real = msg("INVITE_ACCEPT:inv-1", "dev-b", "Bob");
    await inbox.handleList(list(forged, wrongMessage, real));
    expect(loadContacts()).toEqual([{ deviceId: "dev-b", deviceName: "Bob", origin: "invite" }]);
    expect(effects.notify).toHaveBeenCalledTimes(1);
    expect(effects.deleteMessage).toHaveBeenCalledTimes(3);
    expect(inbox.snapshot().messages).toEqual([]);
  });

  it("does not bring back a deleted contact, but still lists what it sends", () => {
    const { inbox } = session();
    markContactDeleted("dev-a");
    inbox.handleMessage(msg("blobabc", "dev-a", "Alice"));
    expect(inbox.snapshot().messages).toHaveLength(1);
    expect(loadContacts()).toEqual([]);
  });

  it("drops control messages from the stream and defers invitation replies to a list", () => {
    vi.useFakeTimers();
    try {
      const { inbox, effects } = session();
      inbox.handleMessage(msg("REQUEST:1", "dev-r"));
      inbox.handleMessage(msg("INVITE_DECLINE:z", "dev-r"));
      expect(inbox.snapshot().messages).toEqual([]);
      expect(loadContacts()).toEqual([]);
      vi.advanceTimersByTime(100);
      expect(effects.refresh).toHaveBeenCalledOnce();
    } finally {
      vi.useRealTimers();
    }
  });

  it("prunes expired and undated messages", async () => {
    const { inbox } = session();
    const now = Date.now();
    await inbox.handleList(
      list(msg("blob1", "a", "A", { expiresAt: now - 1 }), msg("blob2", "a", "A", { createdAt: undefined }), msg("blob3", "a", "A", { expiresAt: now + 60_000 })),
    );
    inbox.prune(now);
    expect(inbox.snapshot().messages.map((m) => m.token)).toEqual(["blob3"]);
  });
});

describe("pairing notes", () => {
  it("count only while a code is shown, and carry the partner's hint key", async () => {
    const { inbox, effects } = session();
    const key = (await generateHintKeyPair()).pair.publicText;
    await inbox.handleList(list(msg(`__PAIR__:${key}`, "dev-early", "Early")));
    expect(loadContacts()).toEqual([]);

    const onPartner = vi.fn();
    const window: PairingWindow = { since: Date.now() - 1000, onPartner };
    openPairingWindow(window);
    const note = msg(`__PAIR__:${key}`, "dev-b", "Bob");
    inbox.handleMessage(note);
    await inbox.handleList(list(note));
    await vi.waitFor(() => expect(onPartner).toHaveBeenCalledOnce());
    expect(onPartner).toHaveBeenCalledWith({ deviceId: "dev-b", name: "Bob" });
    expect(loadContacts()).toEqual([{ deviceId: "dev-b", deviceName: "Bob", origin: "pairing" }]);
    expect(peerHintKey("dev-b")).toBe(key);
    expect(effects.answerPairing).toHaveBeenCalledWith("dev-b");
    expect(effects.deleteMessage).toHaveBeenCalledWith(note.id);
    expect(inbox.snapshot().messages).toEqual([]);
    closePairingWindow(window);

    // A second note after the partner arrived is someone else's.
    const late = msg("__PAIR__", "dev-c", "Carol");
    inbox.handleMessage(late);
    await vi.waitFor(() => expect(effects.deleteMessage).toHaveBeenCalledWith(late.id));
    expect(loadContacts()).toHaveLength(1);
  });

  it("take the code owner's key only for a pairing this device started", async () => {
    const { inbox } = session();
    const key = (await generateHintKeyPair()).pair.publicText;
    await inbox.handleList(list(msg(`__PAIR_ACK__:${key}`, "dev-a", "A")));
    expect(peerHintKey("dev-a")).toBeUndefined();
    notePendingPairing("dev-a");
    await inbox.handleList(list(msg("__PAIR_ACK__:x25519.bad", "dev-a", "A")));
    expect(peerHintKey("dev-a")).toBeUndefined();
    notePendingPairing("dev-a");
    await inbox.handleList(list(msg(`__PAIR_ACK__:${key}`, "dev-a", "A")));
    expect(peerHintKey("dev-a")).toBe(key);
  });
});
