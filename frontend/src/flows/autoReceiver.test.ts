import { beforeEach, describe, expect, it, vi } from "vitest";
import { protectTicket } from "../lib/ticketPassword";
import { MAX_PARALLEL, NO_FOLDER_TEXT, PROTECTED_TEXT, receiveFailureText, WRONG_PASSWORD_TEXT, type AutoReceiveToast } from "./autoReceive";
import { AutoReceiver } from "./autoReceiver";
import { getDeviceId } from "../lib/cloud/identity";
import { generateHintKeyPair, ownHintKeyPair, sealTicketProof, setPeerHintKey, type HintKeyPair } from "../lib/cloud/hints";
import { buildPasswordHintToken } from "../lib/cloud/messages";
import { addContact, AUTO_RECEIVED_KEY, loadIdTimes } from "../lib/cloud/records";
import type { InboxMessage } from "../lib/cloud/types";

vi.mock("../lib/cloud/identity", () => ({ getDeviceId: async () => "dev-me" }));

function receiver(folder = "  /home/me/Downloads  ", hintWaitMs = 0) {
  const toasts: AutoReceiveToast[] = [];
  const deps = {
    saveFolder: vi.fn(async () => folder),
    receiveFile: vi.fn(async (_ticket: string, _out: string) => {}),
    addRecord: vi.fn(),
    notify: vi.fn(),
    showToast: vi.fn((t: AutoReceiveToast) => void toasts.push(t)),
    dismissToast: vi.fn(),
  };
  return { auto: new AutoReceiver(deps, hintWaitMs), deps, toasts };
}

let n = 0;
const ticket = (token: string, senderId = "paired", extra: Partial<InboxMessage> = {}): InboxMessage => ({
  id: `t${++n}`,
  token,
  senderName: "Bob",
  senderId,
  createdAt: Date.now(),
  ...extra,
});

let own: HintKeyPair;
let bob: HintKeyPair;
let eve: HintKeyPair;

/** The hint that proves a ticket, made with `from`'s key (Bob's by default), under `senderId`. */
async function proof(m: InboxMessage, options: { password?: string; from?: HintKeyPair; senderId?: string } = {}) {
  const route = { from: m.senderId, to: await getDeviceId() };
  const sealed = await sealTicketProof({ ...route, ticketMsgId: m.id, ticket: m.token, password: options.password }, options.from ?? bob, own.publicText);
  return ticket(buildPasswordHintToken(m.id, sealed!), options.senderId ?? m.senderId);
}

const triedIds = () => [...loadIdTimes(AUTO_RECEIVED_KEY).keys()];

describe("auto-receive", () => {
  beforeEach(async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    own = (await ownHintKeyPair())!;
    [bob, eve] = await Promise.all([generateHintKeyPair(own.algorithm), generateHintKeyPair(own.algorithm)]).then((p) => p.map((k) => k.pair)) as [
      HintKeyPair,
      HintKeyPair,
    ];
    addContact("paired", "Bob", { origin: "pairing" });
    setPeerHintKey("paired", bob.publicText);
    addContact("invited", "Ivy", { origin: "invite" });
    addContact("stranger", "Bob", { origin: "message" });
  });

  it("takes only tickets proven by a paired device, once each, into the trimmed folder", async () => {
    const { auto, deps } = receiver();
    const mine = ticket("blobA");
    // A stranger writes the paired device's id on its tickets: without a
    // proof, or with one made with its own key.
    const spoofed = ticket("blobSPOOF");
    const forged = ticket("blobFORGED");
    // An accepted invitation is a contact, but not a paired one.
    const invited = ticket("blobI", "invited");
    const list = [
      mine,
      await proof(mine),
      spoofed,
      forged,
      await proof(forged, { from: eve }),
      invited,
      ticket("blobB", "stranger"),
      ticket("screen:x"),
      ticket("PWDHINT:a:b"),
    ];
    auto.run(list, false);
    await auto.settled();
    expect(deps.receiveFile).not.toHaveBeenCalled();
    auto.run(list, true);
    auto.run([...list], true);
    auto.run([...list, ticket("other", "paired")], true);
    await auto.settled();
    await vi.waitFor(() => expect(deps.notify).toHaveBeenCalledWith("File received", "From Bob — saved to me/Downloads"));
    expect(deps.receiveFile.mock.calls).toEqual([["blobA", "/home/me/Downloads"]]);
    expect(deps.addRecord).toHaveBeenCalledWith(expect.objectContaining({ status: "completed", savePath: "/home/me/Downloads" }));
    // What was not proven stays untried, for the user's "Receive".
    expect(triedIds()).toEqual([mine.id]);
  });

  it("runs at most a few receives at once", async () => {
    const { auto, deps } = receiver();
    const gates: (() => void)[] = [];
    deps.receiveFile.mockImplementation(() => new Promise<void>((resolve) => gates.push(resolve)));
    const tickets = Array.from({ length: 5 }, (_, i) => ticket(`blob${i}`));
    auto.run([...tickets, ...(await Promise.all(tickets.map((t) => proof(t))))], true);
    await vi.waitFor(() => expect(gates).toHaveLength(MAX_PARALLEL));
    gates.shift()!();
    await vi.waitFor(() => expect(deps.receiveFile).toHaveBeenCalledTimes(MAX_PARALLEL + 1));
    while (gates.length) gates.shift()!();
    await vi.waitFor(() => expect(deps.receiveFile).toHaveBeenCalledTimes(5));
  });

  it("unlocks a locked ticket with its proof's password before receiving, and stops on any doubt", async () => {
    const locked = await protectTicket("blobSECRET", "right");
    const good = ticket(locked);
    const wrong = ticket(locked);
    const none = ticket(locked);
    const forged = ticket(locked);
    const list = [
      good,
      await proof(good, { password: "right" }),
      wrong,
      await proof(wrong, { password: "nope" }),
      none,
      await proof(none),
      forged,
      await proof(forged, { password: "right", senderId: "stranger" }),
    ];
    const { auto, deps, toasts } = receiver();
    auto.run(list, true);
    await vi.waitFor(() => expect(toasts.filter((t) => t.status !== "downloading")).toHaveLength(3));
    expect(deps.receiveFile.mock.calls).toEqual([["blobSECRET", "/home/me/Downloads"]]);
    const errors = Object.fromEntries(toasts.filter((t) => t.status === "error").map((t) => [t.id, t.errorMsg]));
    expect(errors).toEqual({ [wrong.id]: WRONG_PASSWORD_TEXT, [none.id]: PROTECTED_TEXT });
    expect(triedIds()).not.toContain(forged.id);
  });

  it("holds a ticket back for its proof, which usually follows it, and leaves one whose proof never comes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const late = ticket("blobLATE");
      const never = ticket("blobNEVER");
      const { auto, deps, toasts } = receiver(undefined, 1_500);
      auto.run([late, never], true);
      await auto.settled();
      const withProof = [late, never, await proof(late)];
      auto.run(withProof, true);
      await auto.settled();
      await vi.waitFor(() => expect(deps.receiveFile.mock.calls).toEqual([["blobLATE", "/home/me/Downloads"]]));
      // The wait ends: the unproven ticket is neither received nor marked tried.
      await vi.advanceTimersByTimeAsync(1_500);
      await auto.settled();
      expect(deps.receiveFile).toHaveBeenCalledTimes(1);
      expect(toasts.filter((t) => t.id === never.id)).toEqual([]);
      expect(triedIds()).toEqual([late.id]);
      // Its proof turns up later after all: it is taken then.
      auto.run([...withProof, await proof(never)], true);
      await auto.settled();
      await vi.waitFor(() => expect(deps.receiveFile).toHaveBeenCalledTimes(2));
    } finally {
      vi.useRealTimers();
    }
  });

  it("reports a missing folder and maps receive failures", async () => {
    const { auto, toasts } = receiver("   ");
    const m = ticket("blobX");
    auto.run([m, await proof(m)], true);
    await vi.waitFor(() => expect(toasts).toEqual([expect.objectContaining({ status: "error", errorMsg: NO_FOLDER_TEXT })]));
    expect(receiveFailureText(new Error("failed to connect to peer"))).toBe("Could not connect to sender. They may have closed QuillFerry.");
    expect(receiveFailureText("Connection reset")).toBe("Transfer failed.");
    expect(receiveFailureText("target already exists")).toBe("File already exists in your save folder.");
  });
});
