import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import { generatePairCode, sendInboxMessage } from "./client";
import { generateHintKeyPair, ownHintKeyPair, peerHintKey, setPeerHintKey } from "./hints";
import { alreadyContactText, completePairing, contactsFullText, endJoins, lookUpPairCode, pairingOutcome, setAnswerPollMs } from "./joining";
import { answerPairNote, checkPairConfirm } from "./pairing";
import { addContact, loadContacts, MAX_CONTACTS, removeContact } from "./records";

const standin = withStandin();
const inbox = (deviceId: string) => standin.current.state.inboxes.get(deviceId) ?? [];

describe("joining by code", () => {
  let ownerKey: string;
  beforeEach(async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    setAnswerPollMs(10);
    ownerKey = (await generateHintKeyPair((await ownHintKeyPair())!.algorithm)).pair.publicText;
  });
  afterEach(() => endJoins());

  /** This device (dev-me) enters the owner's code; the owner's side is played by the test. */
  async function enterCode(ownerId = "dev-owner") {
    const code = (await generatePairCode(ownerId, "Owner's laptop"))!;
    const found = await lookUpPairCode(code);
    const contact = await completePairing(found, "dev-me", "My laptop");
    const note = inbox(ownerId).find((m) => m.senderId === "dev-me")!;
    return { code, contact, note, answer: (as = "dev-owner", token = "") => sendInboxMessage({ toDeviceId: "dev-me", senderName: "Owner", senderId: as, token }) };
  }

  it("takes the owner's key from an answer whose confirmation checks, and confirms in turn", async () => {
    const { code, contact, note, answer } = await enterCode();
    expect(contact).toEqual({ deviceId: "dev-owner", deviceName: "Owner's laptop", origin: "pairing" });
    const made = (await answerPairNote(note.token, code, "dev-owner", "dev-me", note.senderName, ownerKey))!;
    await answer("dev-owner", made.token);
    expect(await pairingOutcome("dev-owner")).toBe("paired");
    expect(peerHintKey("dev-owner")).toBe(ownerKey);
    const confirm = inbox("dev-owner").find((m) => m.token.startsWith("__PAIR_CONFIRM__:"))!;
    expect(checkPairConfirm(confirm.token, made.state)).toBe(true);
    // The watch took the answer off this device's inbox.
    await vi.waitFor(() => expect(inbox("dev-me")).toEqual([]));
  });

  it.each([
    ["an answer made without the code", (note: string, _code: string) => answerPairNote(note, "0000", "dev-owner", "dev-me", "My laptop", "x25519.mallory")],
    ["an answer whose key was swapped", async (note: string, code: string) => {
      const made = (await answerPairNote(note, code, "dev-owner", "dev-me", "My laptop", "x25519.owner"))!;
      return { ...made, token: made.token.replace("x25519.owner", "x25519.mallory") };
    }],
  ])("spends the pairing on %s: no key, no confirmation, and a later right answer is not taken", async (_name, forge) => {
    const { code, note, answer } = await enterCode();
    const pending = pairingOutcome("dev-owner");
    // Noise under the owner's id is no answer.
    await answer("dev-owner", "__PAIR_ACK__:nonsense");
    await answer("dev-owner", (await forge(note.token, code))!.token);
    expect(await pending).toBe("refused");
    await answer("dev-owner", (await answerPairNote(note.token, code, "dev-owner", "dev-me", note.senderName, ownerKey))!.token);
    expect(pairingOutcome("dev-owner")).toBeUndefined();
    expect(peerHintKey("dev-owner")).toBeUndefined();
    expect(inbox("dev-owner").filter((m) => m.token.startsWith("__PAIR_CONFIRM__:"))).toEqual([]);
  });

  it.each([
    ["a contact", () => addContact("dev-owner", "Alice", { origin: "pairing" }), "Alice"],
    ["a contact that only wrote", () => addContact("dev-owner", "Alice", { origin: "message" }), "Alice"],
    ["a device whose key pairing gave", () => setPeerHintKey("dev-owner", "x25519.old"), "Device dev-owne"],
  ])("refuses a code that names %s, and sends nothing", async (_name, known, shown) => {
    known();
    const before = [loadContacts(), peerHintKey("dev-owner")];
    await expect(enterCode()).rejects.toThrow(alreadyContactText(shown));
    expect(inbox("dev-owner")).toEqual([]);
    expect([loadContacts(), peerHintKey("dev-owner")]).toEqual(before);
    // Removed, the contact can be paired again.
    removeContact("dev-owner");
    await expect(enterCode()).resolves.toBeDefined();
  });

  it("says a code's device was not added when the contact list is full, and sends it nothing", async () => {
    for (let i = 0; i < MAX_CONTACTS; i++) addContact(`dev-${i}`, `Device ${i}`, { origin: "pairing" });
    await expect(enterCode()).rejects.toThrow(contactsFullText("Owner's laptop"));
    expect(inbox("dev-owner")).toEqual([]);
    expect(pairingOutcome("dev-owner")).toBeUndefined();
    expect(loadContacts()).toHaveLength(MAX_CONTACTS);
  });
});
