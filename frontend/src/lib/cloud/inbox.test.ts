import { describe, expect, it, vi } from "vitest";
import { generateHintKeyPair, peerHintKey, setPeerHintKey } from "./hints";
import { closePairingWindow, InboxSession, openPairingWindow, pairingEndText, type PairingEnd, type PairingWindow, type PendingInvite } from "./inbox";
import type { InviteCheck } from "./invites";
import { checkPairAnswer, startJoin } from "./pairing";
import { addContact, loadContacts, markContactDeleted, MAX_CONTACTS, noteSentInvite } from "./records";
import type { InboxMessage } from "./types";

function session() {
  const effects = {
    notify: vi.fn(),
    deleteMessage: vi.fn(async () => {}),
    answerPairing: vi.fn(async (_to: string, _token: string) => {}),
    refresh: vi.fn(async () => {}),
    checkInvite: vi.fn(async (_invite: PendingInvite): Promise<InviteCheck> => ({ status: "unverified" })),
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
    expect(effects.notify).toHaveBeenCalledWith("@bob wants to connect", "Their chosen name: Bob Record — open QuillFerry to accept or decline");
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
  const CODE = "4821";
  function shown() {
    const window = { code: CODE, ownerId: "dev-me", since: Date.now() - 1000, onPartner: vi.fn(), onEnded: vi.fn() } satisfies PairingWindow;
    openPairingWindow(window);
    return window;
  }
  /** A device that entered `code`: its note, and what it does with the owner's answer. */
  function joiner(code = CODE, deviceId = "dev-b", name = "Bob", key = "x25519.bobKey") {
    const { token, state } = startJoin(code, "dev-me", deviceId, name, key);
    return { note: msg(token, deviceId, name), confirm: async (answer: string) => (await checkPairAnswer(answer, state))?.confirmToken ?? null };
  }
  const answerTo = (effects: ReturnType<typeof session>["effects"], deviceId: string) =>
    effects.answerPairing.mock.calls.find(([to]) => to === deviceId)?.[1];

  it("answer the first note, and take its sender with its key once its confirmation checks", async () => {
    const { inbox, effects } = session();
    const window = shown();
    const key = (await generateHintKeyPair()).pair.publicText;
    const bob = joiner(CODE, "dev-b", "Bob", key);
    // The same note through the stream and a list is one note.
    inbox.handleMessage(bob.note);
    await inbox.handleList(list(bob.note));
    await vi.waitFor(() => expect(effects.answerPairing).toHaveBeenCalledOnce());
    expect(loadContacts()).toEqual([]);
    const confirm = (await bob.confirm(answerTo(effects, "dev-b")!))!;
    await inbox.handleList(list(msg(confirm, "dev-b", "Bob")));
    expect(window.onPartner).toHaveBeenCalledExactlyOnceWith({ deviceId: "dev-b", name: "Bob" });
    expect(window.onEnded).not.toHaveBeenCalled();
    expect(loadContacts()).toEqual([{ deviceId: "dev-b", deviceName: "Bob", origin: "pairing" }]);
    expect(peerHintKey("dev-b")).toBe(key);
    expect(inbox.snapshot().messages).toEqual([]);
    expect(effects.deleteMessage).toHaveBeenCalledWith(bob.note.id);
    closePairingWindow(window);
  });

  it.each<[string, () => void, PairingEnd, string]>([
    ["a device the user removed", () => markContactDeleted("dev-b"), { kind: "removed", name: "Bob" }, "Bob was not added: you removed this device from your contacts. To add it again, enter a code it shows."],
    [
      "one more than a full contact list holds",
      () => {
        for (let i = 0; i < MAX_CONTACTS; i++) addContact(`dev-${i}`, `Device ${i}`, { origin: "pairing" });
      },
      { kind: "full", name: "Bob" },
      "Bob was not added: your contact list is full. Remove a contact first.",
    ],
  ])("say a confirmed partner was not added when it is %s, instead of \"Connected!\"", async (_name, before, end, text) => {
    before();
    const contacts = loadContacts();
    const { inbox, effects } = session();
    const window = shown();
    const bob = joiner(CODE, "dev-b", "Bob", (await generateHintKeyPair()).pair.publicText);
    await inbox.handleList(list(bob.note));
    await vi.waitFor(() => expect(effects.answerPairing).toHaveBeenCalledOnce());
    await inbox.handleList(list(msg((await bob.confirm(answerTo(effects, "dev-b")!))!, "dev-b", "Bob")));
    expect(window.onPartner).not.toHaveBeenCalled();
    expect(window.onEnded).toHaveBeenCalledExactlyOnceWith(end);
    expect(pairingEndText(end)).toBe(text);
    expect(loadContacts()).toEqual(contacts);
    expect(peerHintKey("dev-b")).toBeUndefined();
  });

  it.each<[string, (inbox: InboxSession, effects: ReturnType<typeof session>["effects"]) => Promise<void>]>([
    [
      "a guessed code whose confirmation fails",
      async (inbox, effects) => {
        const mallory = joiner("1111", "dev-m", "Mallory");
        await inbox.handleList(list(mallory.note));
        // The answer does not check with the wrong code: the guesser can only make up a confirmation.
        expect(await mallory.confirm(answerTo(effects, "dev-m")!)).toBeNull();
        await inbox.handleList(list(msg(`__PAIR_CONFIRM__:${"A".repeat(43)}`, "dev-m", "Mallory")));
      },
    ],
    [
      "a second note while the first waits for its confirmation",
      async (inbox) => {
        await inbox.handleList(list(joiner("1111", "dev-m", "Mallory").note));
        await inbox.handleList(list(joiner("2222", "dev-m", "Mallory").note));
      },
    ],
  ])("end the code at %s: no contact, no key, and the right code no longer pairs", async (_name, attack) => {
    const { inbox, effects } = session();
    const window = shown();
    await attack(inbox, effects);
    expect(window.onEnded).toHaveBeenCalledExactlyOnceWith({ kind: "used" });
    const bob = joiner();
    await inbox.handleList(list(bob.note));
    expect(answerTo(effects, "dev-b")).toBeUndefined();
    expect(window.onPartner).not.toHaveBeenCalled();
    expect(loadContacts()).toEqual([]);
    expect(peerHintKey("dev-m")).toBeUndefined();
  });

  it.each([
    ["a contact", () => addContact("dev-alice", "Alice", { origin: "invite" })],
    ["a contact that only wrote", () => addContact("dev-alice", "Alice", { origin: "message" })],
    ["a device whose key pairing gave", () => setPeerHintKey("dev-alice", "x25519.aliceKey")],
  ])("refuse a note under the id of %s, naming it, and keep its key", async (_name, known) => {
    known();
    const before = [loadContacts(), peerHintKey("dev-alice")];
    const { inbox, effects } = session();
    const window = shown();
    await inbox.handleList(list(joiner(CODE, "dev-alice", "Alice").note));
    expect(effects.answerPairing).not.toHaveBeenCalled();
    expect(window.onEnded).toHaveBeenCalledExactlyOnceWith({ kind: "known", name: expect.stringMatching(/^(Alice|Device dev-alic)$/) });
    expect([loadContacts(), peerHintKey("dev-alice")]).toEqual(before);
  });

  it("ignore what is no note (no guess is spent), and notes before the code or without one shown", async () => {
    const { inbox, effects } = session();
    await inbox.handleList(list(joiner().note));
    const window = shown();
    const early = joiner(CODE, "dev-early", "Early");
    await inbox.handleList(list({ ...early.note, createdAt: window.since - 60_000 }, msg("__PAIR__", "dev-m"), msg(`__PAIR__:x25519.k:${"A".repeat(43)}`, "dev-m")));
    expect(effects.answerPairing).not.toHaveBeenCalled();
    expect(window.onEnded).not.toHaveBeenCalled();
    await inbox.handleList(list(joiner().note));
    expect(answerTo(effects, "dev-b")).toBeDefined();
    closePairingWindow(window);
  });
});
