import { describe, expect, it, vi } from "vitest";
import { generateHintKeyPair, ownHintKeyPair, peerHintKey } from "./hints";
import { closePairingWindow, InboxSession, openPairingWindow, type PairingWindow, type PendingInvite } from "./inbox";
import type { InviteCheck } from "./invites";
import { pairAckToken, pairNoteToken } from "./pairing";
import { loadContacts, markContactDeleted, noteSentInvite, notePendingPairing, pendingPairingCode } from "./records";
import type { InboxMessage } from "./types";

function session() {
  const effects = {
    notify: vi.fn(),
    deleteMessage: vi.fn(async () => {}),
    answerPairing: vi.fn(async (_to: string, _code: string, _key: string) => {}),
    refresh: vi.fn(async () => {}),
    checkInvite: vi.fn(async (_invite: PendingInvite): Promise<InviteCheck> => ({ status: "unverified" })),
    ownDeviceId: "dev-me",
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

  it("keeps one pending invitation per message id, named by the service's record or marked unverified", async () => {
    const { inbox, effects } = session();
    effects.checkInvite.mockImplementation(async (invite) =>
      invite.senderUid === "uid-b" ? { status: "verified", displayName: "Bob Record", username: "bob" } : { status: "unverified" },
    );
    const invite = msg("INVITE:bob:uid-b", "dev-b", "Bob");
    // The text names Bob's account, but the name written is false and the record does not match.
    const fake = msg("INVITE:bob:uid-x", "dev-m", "Your Bank");
    await inbox.handleList(list(invite, fake));
    await inbox.handleList(list(invite, fake));
    inbox.handleMessage(invite);
    await vi.waitFor(() => expect(effects.notify).toHaveBeenCalledTimes(2));
    const invites = inbox.snapshot().invites;
    expect(invites.map((i) => [i.msgId, i.status, i.displayName])).toEqual([
      [invite.id, "verified", "Bob Record"],
      [fake.id, "unverified", undefined],
    ]);
    expect(effects.notify).toHaveBeenCalledWith("Bob Record wants to connect", "@bob sent you a contact invite — open QuillFerry to accept or decline");
    expect(effects.notify).toHaveBeenCalledWith("Unverified contact invite", "Someone claiming to be @bob sent you a contact invite — open QuillFerry to see it");
    expect(JSON.stringify(effects.notify.mock.calls)).not.toContain("Your Bank");
    expect(effects.checkInvite).toHaveBeenCalledTimes(2);
    expect(loadContacts()).toEqual([]);
  });

  it("checks again an invitation it could not check, at the next list", async () => {
    const { inbox, effects } = session();
    effects.checkInvite.mockResolvedValueOnce({ status: "unknown" }).mockResolvedValueOnce({ status: "verified", displayName: "Bob", username: "bob" });
    const invite = msg("INVITE:bob:uid-b", "dev-b", "Bob");
    await inbox.handleList(list(invite));
    await vi.waitFor(() => expect(inbox.snapshot().invites[0]?.status).toBe("unknown"));
    await inbox.handleList(list(invite));
    await vi.waitFor(() => expect(inbox.snapshot().invites[0]?.status).toBe("verified"));
    expect(effects.notify).toHaveBeenCalledTimes(1);
  });

  it("takes an acceptance only from a device this device invited, under the name it invited", async () => {
    const { inbox, effects } = session();
    noteSentInvite("dev-b", "inv-1", "Bob Record");
    const forged = msg("INVITE_ACCEPT:inv-1", "dev-mallory", "Bob");
    const wrongMessage = msg("INVITE_ACCEPT:inv-9", "dev-b", "Bob");
    const real = msg("INVITE_ACCEPT:inv-1", "dev-b", "Totally Bob");
    await inbox.handleList(list(forged, wrongMessage, real));
    expect(loadContacts()).toEqual([{ deviceId: "dev-b", deviceName: "Bob Record", origin: "invite" }]);
    expect(effects.notify).toHaveBeenCalledExactlyOnceWith("Bob Record accepted your invite", "You can now send files via Quill Inbox");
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
  const window = (onPartner = vi.fn()): PairingWindow => ({ code: "4821", ownerId: "dev-me", since: Date.now() - 1000, onPartner });

  it("count only while a code is shown and only when they prove it, and carry the partner's hint key", async () => {
    const { inbox, effects } = session();
    const key = (await generateHintKeyPair()).pair.publicText;
    const proven = (code: string, senderId = "dev-b", name = "Bob", owner = "dev-me") => pairNoteToken(code, owner, senderId, name, key);
    await inbox.handleList(list(msg(await proven("4821", "dev-early", "Early"), "dev-early", "Early")));
    expect(loadContacts()).toEqual([]);

    const onPartner = vi.fn();
    const shown = window(onPartner);
    openPairingWindow(shown);
    // Notes that do not prove the code shown: none, a guess, another device's
    // proof replayed under a stranger's id or name, and one for another owner.
    const refused = [
      msg("__PAIR__", "dev-m", "Mallory"),
      msg(`__PAIR__:${key}`, "dev-m", "Mallory"),
      msg(await proven("1111", "dev-m", "Mallory"), "dev-m", "Mallory"),
      msg(await proven("4821"), "dev-m", "Bob"),
      msg(await proven("4821"), "dev-b", "Mallory"),
      msg(await proven("4821", "dev-b", "Bob", "dev-other"), "dev-b", "Bob"),
    ];
    await inbox.handleList(list(...refused));
    expect(onPartner).not.toHaveBeenCalled();
    expect(loadContacts()).toEqual([]);
    expect(peerHintKey("dev-m")).toBeUndefined();
    for (const note of refused) expect(effects.deleteMessage).toHaveBeenCalledWith(note.id);

    const note = msg(await proven("4821"), "dev-b", "Bob");
    inbox.handleMessage(note);
    await inbox.handleList(list(note));
    await vi.waitFor(() => expect(onPartner).toHaveBeenCalledOnce());
    expect(onPartner).toHaveBeenCalledWith({ deviceId: "dev-b", name: "Bob" });
    expect(loadContacts()).toEqual([{ deviceId: "dev-b", deviceName: "Bob", origin: "pairing" }]);
    expect(peerHintKey("dev-b")).toBe(key);
    expect(effects.answerPairing).toHaveBeenCalledExactlyOnceWith("dev-b", "4821", key);
    expect(effects.deleteMessage).toHaveBeenCalledWith(note.id);
    expect(inbox.snapshot().messages).toEqual([]);
    closePairingWindow(shown);

    // The code is spent: the same proof again, even from the same device, changes nothing.
    const other = (await generateHintKeyPair()).pair.publicText;
    const again = msg(await pairNoteToken("4821", "dev-me", "dev-b", "Bob", other), "dev-b", "Bob");
    inbox.handleMessage(again);
    await vi.waitFor(() => expect(effects.deleteMessage).toHaveBeenCalledWith(again.id));
    expect(peerHintKey("dev-b")).toBe(key);
  });

  it("take the code owner's key only for a pairing this device started, and only with the code's proof", async () => {
    const { inbox } = session();
    const own = (await ownHintKeyPair())!;
    const key = (await generateHintKeyPair()).pair.publicText;
    const ack = (code: string, myKey = own.publicText, me = "dev-me") => pairAckToken(code, "dev-a", me, key, myKey);
    await inbox.handleList(list(msg(await ack("4821"), "dev-a", "A")));
    expect(peerHintKey("dev-a")).toBeUndefined();
    notePendingPairing("dev-a", "4821");
    // Forged answers leave the pairing open for the real one.
    await inbox.handleList(
      list(
        msg(`__PAIR_ACK__:${key}`, "dev-a", "A"),
        msg(await ack("1111"), "dev-a", "A"),
        msg(await ack("4821", "p256.other"), "dev-a", "A"),
        msg(await ack("4821", own.publicText, "dev-else"), "dev-a", "A"),
      ),
    );
    expect(peerHintKey("dev-a")).toBeUndefined();
    expect(pendingPairingCode("dev-a")).toBe("4821");
    await inbox.handleList(list(msg(await ack("4821"), "dev-a", "A")));
    expect(peerHintKey("dev-a")).toBe(key);
    expect(pendingPairingCode("dev-a")).toBeNull();
  });
});
