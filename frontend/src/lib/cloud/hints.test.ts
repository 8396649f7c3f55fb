import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import {
  forgetOwnHintKeyPair,
  generateHintKeyPair,
  isValidPeerKey,
  openTicketProof,
  ownHintKeyPair,
  provenTickets,
  restoreHintKeyPair,
  sealTicketProof,
  type HintKeyPair,
  type KeyAlgorithm,
} from "./hints";
import { buildPasswordHintToken } from "./messages";
import type { InboxMessage } from "./types";
import { SECRET_WAIT_MS } from "./secrets";

vi.mock("../bridge", () => import("../../test/fakeBridge"));

const T = "blobTICKET::pw:v1.x";
// Which way a hint goes: alice's device to bob's.
const AB = { from: "dev-a", to: "dev-b" };
const ref = (ticketMsgId: string, ticket = T, route = AB) => ({ ticketMsgId, ticket, ...route });

describe.each<KeyAlgorithm>(["x25519", "p256"])("ticket proofs over %s", (algorithm) => {
  const pair = async () => (await generateHintKeyPair(algorithm)).pair;

  it("open only between the two devices and only for the ticket they name", async () => {
    const [alice, bob, eve] = await Promise.all([pair(), pair(), pair()]);
    const sealed = (await sealTicketProof({ ...AB, ticketMsgId: "msg-1", ticket: T, password: "pässwörd 🔑" }, alice, bob.publicText))!;
    expect(atob(sealed).length).toBeGreaterThanOrEqual(12 + 16);
    expect(await openTicketProof(sealed, ref("msg-1"), bob, alice.publicText)).toEqual({ password: "pässwörd 🔑" });
    // The sender can read what it sent; anyone else, the same hint on another
    // ticket message, another ticket text under the same id, or the hint taken
    // the other way (posted back to its sender as if from bob), cannot.
    expect(await openTicketProof(sealed, ref("msg-1"), alice, bob.publicText)).toEqual({ password: "pässwörd 🔑" });
    expect(await openTicketProof(sealed, ref("msg-1", T, { from: "dev-b", to: "dev-a" }), alice, bob.publicText)).toBeNull();
    expect(await openTicketProof(sealed, ref("msg-1", T, { from: "dev-a", to: "dev-c" }), bob, alice.publicText)).toBeNull();
    expect(await openTicketProof(sealed, ref("msg-1"), eve, alice.publicText)).toBeNull();
    expect(await openTicketProof(sealed, ref("msg-1"), bob, eve.publicText)).toBeNull();
    expect(await openTicketProof(sealed, ref("msg-2"), bob, alice.publicText)).toBeNull();
    expect(await openTicketProof(sealed, ref("msg-1", "blobOTHER"), bob, alice.publicText)).toBeNull();
    // Without a password it proves the ticket all the same.
    const bare = (await sealTicketProof({ ...AB, ticketMsgId: "msg-3", ticket: "blobX" }, alice, bob.publicText))!;
    expect(await openTicketProof(bare, ref("msg-3", "blobX"), bob, alice.publicText)).toEqual({});
  });

  it("draw a new vector each time and reject damaged texts", async () => {
    const [alice, bob] = await Promise.all([pair(), pair()]);
    const one = (await sealTicketProof({ ...AB, ticketMsgId: "m", ticket: T, password: "pw" }, alice, bob.publicText))!;
    const two = (await sealTicketProof({ ...AB, ticketMsgId: "m", ticket: T, password: "pw" }, alice, bob.publicText))!;
    expect(one).not.toBe(two);
    expect(await openTicketProof(two, ref("m"), bob, alice.publicText)).toEqual({ password: "pw" });
    for (const damaged of [one.slice(0, 20), one.slice(0, -4), "", "!!!!", one.replace(/^./, (c) => (c === "A" ? "B" : "A"))]) {
      expect(await openTicketProof(damaged, ref("m"), bob, alice.publicText)).toBeNull();
    }
  });

  it("survive a restart: the stored private text gives back the same pair", async () => {
    const { pair: original, privateText } = await generateHintKeyPair(algorithm);
    const restored = (await restoreHintKeyPair(privateText))!;
    expect(restored.publicText).toBe(original.publicText);
    const peer = await pair();
    const sealed = (await sealTicketProof({ ...AB, ticketMsgId: "m", ticket: T, password: "pw" }, peer, original.publicText))!;
    expect(await openTicketProof(sealed, ref("m"), restored, peer.publicText)).toEqual({ password: "pw" });
  });
});

describe("ticket proofs", () => {
  it.each([
    ["sealed a minute ago", -60_000, true],
    ["sealed 35 minutes ago", -35 * 60_000, true],
    ["sealed 41 minutes ago", -41 * 60_000, false],
    ["sealed 9 minutes ahead of this clock", 9 * 60_000, true],
    ["sealed 11 minutes ahead of this clock", 11 * 60_000, false],
  ])("count when %s: %s", async (_name, offset, valid) => {
    const [alice, bob] = await Promise.all([generateHintKeyPair(), generateHintKeyPair()]).then((p) => p.map((k) => k.pair));
    const now = Date.now();
    const sealed = (await sealTicketProof({ ...AB, ticketMsgId: "m", ticket: T, at: now + offset }, alice!, bob!.publicText))!;
    expect((await openTicketProof(sealed, ref("m"), bob!, alice!.publicText, now)) !== null).toBe(valid);
  });

  it("prove only tickets whose hint comes under the same sender id, opens with that id's paired key, and was made for this device", async () => {
    const [me, alice, eve] = await Promise.all([generateHintKeyPair(), generateHintKeyPair(), generateHintKeyPair()]).then((p) => p.map((k) => k.pair));
    const msg = (id: string, token: string, senderId: string): InboxMessage => ({ id, token, senderId, senderName: "Alice", createdAt: Date.now() });
    const proof = async (id: string, ticket: string, from: HintKeyPair, route = { from: "dev-alice", to: "dev-me" }, to = me!.publicText) =>
      buildPasswordHintToken(id, (await sealTicketProof({ ...route, ticketMsgId: id, ticket }, from, to))!);
    const messages = [
      msg("t1", "blobREAL", "dev-alice"),
      msg("h1", await proof("t1", "blobREAL", alice!), "dev-alice"),
      // Eve writes Alice's id on her ticket, with a hint made with her own key.
      msg("t2", "blobEVE", "dev-alice"),
      msg("h2", await proof("t2", "blobEVE", eve!), "dev-alice"),
      // A genuine hint cannot vouch for a ticket under another sender id.
      msg("t3", "blobREAL", "dev-other"),
      msg("h3", await proof("t3", "blobREAL", alice!), "dev-alice"),
      // This device's own ticket and hint to alice, read from her inbox and
      // posted back here under her id: the hint was made for the other way.
      msg("t4", "blobMINE", "dev-alice"),
      msg("h4", await proof("t4", "blobMINE", me!, { from: "dev-me", to: "dev-alice" }, alice!.publicText), "dev-alice"),
      // Alice's genuine hint for another device of hers, replayed here.
      msg("t5", "blobREAL", "dev-alice"),
      msg("h5", await proof("t5", "blobREAL", alice!, { from: "dev-alice", to: "dev-laptop" }), "dev-alice"),
    ];
    const keys: Record<string, string> = { "dev-alice": alice!.publicText, "dev-other": alice!.publicText };
    const proven = await provenTickets(messages, me!, "dev-me", (id) => keys[id]);
    expect([...proven.keys()]).toEqual(["t1"]);
    expect(await provenTickets(messages, null, "dev-me", (id) => keys[id])).toEqual(new Map());
  });
});

describe("hint keys", () => {
  it("refuse malformed and mismatched public keys", async () => {
    const x = (await generateHintKeyPair("x25519")).pair;
    const p = (await generateHintKeyPair("p256")).pair;
    expect(await sealTicketProof({ ...AB, ticketMsgId: "m", ticket: T }, x, p.publicText)).toBeNull();
    for (const text of ["", "x25519.", "x25519.AAAA", "rsa.AAAA", `${x.publicText}.extra`, "x25519.!!"]) {
      expect(await isValidPeerKey(text)).toBe(false);
    }
    expect(await isValidPeerKey(p.publicText)).toBe(true);
    expect(await restoreHintKeyPair("x25519.AAAA")).toBeNull();
    expect(await restoreHintKeyPair("garbage")).toBeNull();
  });
});

// Protected storage whose answers the test releases: a locked keyring answers
// a read only when (and if) the user unlocks it.
interface HeldRead {
  resolve: (value: string | null) => void;
  reject: (error: unknown) => void;
}

function heldStorage() {
  const reads: HeldRead[] = [];
  const written = new Map<string, string>();
  fake.handle("get_secret", () => new Promise((resolve, reject) => reads.push({ resolve, reject })));
  fake.handle("set_secret", ({ name, value }) => (written.set(String(name), String(value)), null));
  return { reads, written };
}

// A first attempt that the keyring keeps waiting past the limit: it goes on without a key.
async function givenUpOnce() {
  const storage = heldStorage();
  const first = ownHintKeyPair();
  await vi.advanceTimersByTimeAsync(SECRET_WAIT_MS);
  expect(await first).toBeNull();
  return storage;
}

// The next attempt reads the key again and takes what is stored; nothing is written.
async function expectReadAgain({ reads, written }: ReturnType<typeof heldStorage>) {
  const { pair, privateText } = await generateHintKeyPair("p256");
  const next = ownHintKeyPair();
  await vi.waitFor(() => expect(reads).toHaveLength(2));
  reads[1]!.resolve(privateText);
  expect((await next)?.publicText).toBe(pair.publicText);
  expect(written.size).toBe(0);
}

describe("this device's hint key", () => {
  beforeEach(() => {
    fake.reset();
    forgetOwnHintKeyPair();
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("is given up for now when the keyring does not answer, asked once, and loaded when it does", async () => {
    const { reads, written } = await givenUpOnce();
    // The next attempt waits on the same read: the user is not asked twice.
    const second = ownHintKeyPair();
    await vi.advanceTimersByTimeAsync(SECRET_WAIT_MS);
    expect(await second).toBeNull();
    expect(reads).toHaveLength(1);

    // Unlocked: the stored key is the one used from now on, and it is not replaced.
    const { pair, privateText } = await generateHintKeyPair("p256");
    reads[0]!.resolve(privateText);
    await vi.waitFor(async () => expect((await ownHintKeyPair())?.publicText).toBe(pair.publicText));
    expect(reads).toHaveLength(1);
    expect(written.size).toBe(0);
  });

  it("is made and kept when the keyring answers late with none stored", async () => {
    const { reads, written } = await givenUpOnce();
    reads[0]!.resolve(null);
    await vi.waitFor(() => expect(written.has("hint_private_key")).toBe(true));
    const own = (await ownHintKeyPair())!;
    expect((await restoreHintKeyPair(written.get("hint_private_key")!))?.publicText).toBe(own.publicText);
    expect(reads).toHaveLength(1);
  });

  it("is asked for again on the next attempt when the keyring gives up late, never made for the session only", async () => {
    const storage = await givenUpOnce();
    // A second attempt is waiting on the same read when it fails.
    const second = ownHintKeyPair();
    storage.reads[0]!.reject("Protected storage is not available: the keyring did not answer");
    expect(await second).toBeNull();
    expect(storage.reads).toHaveLength(1);
    await expectReadAgain(storage);
  });

  it("is asked for again on the next attempt when the keyring stays locked (its prompt dismissed)", async () => {
    const storage = heldStorage();
    const first = ownHintKeyPair();
    storage.reads[0]!.reject("Protected storage is not available: the keyring is locked");
    expect(await first).toBeNull();
    await expectReadAgain(storage);
  });

  it("lasts the session only, never written, when there is no protected storage at all", async () => {
    fake.handle("get_secret", () => {
      throw "Protected storage is not available: no session bus";
    });
    const written = vi.fn();
    fake.handle("set_secret", written);
    const own = await ownHintKeyPair();
    expect(own).not.toBeNull();
    expect(await ownHintKeyPair()).toBe(own);
    expect(written).not.toHaveBeenCalled();
  });

  it("does not wait on a keyring that answers in time", async () => {
    const { reads } = heldStorage();
    const { pair, privateText } = await generateHintKeyPair("p256");
    const own = ownHintKeyPair();
    await vi.advanceTimersByTimeAsync(SECRET_WAIT_MS - 1);
    reads[0]!.resolve(privateText);
    expect((await own)?.publicText).toBe(pair.publicText);
  });
});
