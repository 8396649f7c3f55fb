import { beforeEach, describe, expect, it, vi } from "vitest";
import { protectTicket } from "../ticketPassword";
import { AutoReceiver, MAX_PARALLEL, NO_FOLDER_TEXT, PROTECTED_TEXT, receiveFailureText, WRONG_PASSWORD_TEXT, type AutoReceiveToast } from "./autoReceive";
import { encryptPasswordHint, generateHintKeyPair, ownHintKeyPair, setPeerHintKey } from "./hints";
import { buildPasswordHintToken } from "./messages";
import { addContact } from "./records";
import type { InboxMessage } from "./types";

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

describe("auto-receive", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    addContact("paired", "Bob", { origin: "pairing" });
    addContact("stranger", "Bob", { origin: "message" });
  });

  it("takes only tickets from chosen devices, once each, into the trimmed folder", async () => {
    const { auto, deps } = receiver();
    const mine = ticket("blobA");
    const list = [mine, ticket("blobB", "stranger"), ticket("screen:x"), ticket("PWDHINT:a:b")];
    auto.run(list, false);
    expect(deps.receiveFile).not.toHaveBeenCalled();
    auto.run(list, true);
    auto.run([...list], true);
    auto.run([...list, ticket("other", "paired")], true);
    await vi.waitFor(() => expect(deps.notify).toHaveBeenCalledWith("File received", "From Bob — saved to me/Downloads"));
    expect(deps.receiveFile.mock.calls).toEqual([["blobA", "/home/me/Downloads"]]);
    expect(deps.addRecord).toHaveBeenCalledWith(expect.objectContaining({ status: "completed", savePath: "/home/me/Downloads" }));
  });

  it("runs at most a few receives at once", async () => {
    const { auto, deps } = receiver();
    const gates: (() => void)[] = [];
    deps.receiveFile.mockImplementation(() => new Promise<void>((resolve) => gates.push(resolve)));
    auto.run(Array.from({ length: 5 }, (_, i) => ticket(`blob${i}`)), true);
    await vi.waitFor(() => expect(gates).toHaveLength(MAX_PARALLEL));
    gates.shift()!();
    await vi.waitFor(() => expect(deps.receiveFile).toHaveBeenCalledTimes(MAX_PARALLEL + 1));
    while (gates.length) gates.shift()!();
    await vi.waitFor(() => expect(deps.receiveFile).toHaveBeenCalledTimes(5));
  });

  it("unlocks a locked ticket with its hint before receiving, and stops on any doubt", async () => {
    const own = (await ownHintKeyPair())!;
    const bob = (await generateHintKeyPair(own.algorithm)).pair;
    setPeerHintKey("paired", bob.publicText);
    const locked = await protectTicket("blobSECRET", "right");
    const good = ticket(locked);
    const wrong = ticket(locked);
    const none = ticket(locked);
    const forged = ticket(locked);
    const hint = async (m: InboxMessage, password: string, senderId = "paired") =>
      ticket(buildPasswordHintToken(m.id, (await encryptPasswordHint(password, m.id, bob, own.publicText))!), senderId);
    const list = [good, await hint(good, "right"), wrong, await hint(wrong, "nope"), none, forged, await hint(forged, "right", "stranger")];
    const { auto, deps, toasts } = receiver();
    auto.run(list, true);
    await vi.waitFor(() => expect(toasts.filter((t) => t.status !== "downloading")).toHaveLength(4), { timeout: 10_000 });
    expect(deps.receiveFile.mock.calls).toEqual([["blobSECRET", "/home/me/Downloads"]]);
    const errors = Object.fromEntries(toasts.filter((t) => t.status === "error").map((t) => [t.id, t.errorMsg]));
    expect(errors).toEqual({ [wrong.id]: WRONG_PASSWORD_TEXT, [none.id]: PROTECTED_TEXT, [forged.id]: PROTECTED_TEXT });
  });

  it("holds a locked ticket back for a while for its hint, which usually follows it", async () => {
    const own = (await ownHintKeyPair())!;
    const bob = (await generateHintKeyPair(own.algorithm)).pair;
    setPeerHintKey("paired", bob.publicText);
    const locked = await protectTicket("blobLATE", "right");
    const late = ticket(locked);
    const never = ticket(locked);
    const hint = ticket(buildPasswordHintToken(late.id, (await encryptPasswordHint("right", late.id, bob, own.publicText))!));
    const { auto, deps, toasts } = receiver(undefined, 1_500);
    auto.run([late, never], true);
    await Promise.resolve();
    expect(toasts).toEqual([]);
    auto.run([late, never, hint], true);
    await vi.waitFor(() => expect(deps.receiveFile.mock.calls).toEqual([["blobLATE", "/home/me/Downloads"]]), { timeout: 5_000 });
    await vi.waitFor(() => expect(toasts).toContainEqual(expect.objectContaining({ id: never.id, status: "error", errorMsg: PROTECTED_TEXT })), {
      timeout: 5_000,
    });
    expect(deps.receiveFile).toHaveBeenCalledTimes(1);
  });

  it("reports a missing folder and maps receive failures", async () => {
    const { auto, toasts } = receiver("   ");
    auto.run([ticket("blobX")], true);
    await vi.waitFor(() => expect(toasts).toEqual([expect.objectContaining({ status: "error", errorMsg: NO_FOLDER_TEXT })]));
    expect(receiveFailureText(new Error("failed to connect to peer"))).toBe("Could not connect to sender. They may have closed QuillFerry.");
    expect(receiveFailureText("Connection reset")).toBe("Transfer failed.");
    expect(receiveFailureText("target already exists")).toBe("File already exists in your save folder.");
  });
});
