import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { forgetDeviceId } from "../../lib/cloud/identity";
import { endJoins, setAnswerPollMs } from "../../lib/cloud/joining";
import { answerPairNote } from "../../lib/cloud/pairing";
import { pairingRefusedText } from "../../lib/cloud/send";
import { CLOUD_TIMEOUT_MS, generatePairCode, sendInboxMessage, setCloudTimeoutMs, TIMEOUT_TEXT } from "../../lib/cloud/client";
import { forgetOwnHintKeyPair, generateHintKeyPair, openTicketProof, ownHintKeyPair, setPeerHintKey } from "../../lib/cloud/hints";
import { addContact, loadContacts, loadSentTickets, sentTicketPassword } from "../../lib/cloud/records";
import { forgetSettingsFile } from "../../lib/settingsFile";
import { passwordLeftOutText, SendViaInboxModal } from "./SendViaInboxModal";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const standin = withStandin();
const LOCKED = "blob::pw:v1.c2FsdA.aXY.Y2lwaGVy";

// A contact's button stays disabled until this device's id has loaded.
async function press(text: string) {
  const button = (await screen.findByText(text)).closest("button");
  if (!button) throw new Error(`no button for ${text}`);
  await waitFor(() => expect(button.disabled).toBe(false));
  fireEvent.click(button);
}

function inboxOf(deviceId: string) {
  return standin.current.state.inboxes.get(deviceId) ?? [];
}
const kinds = (deviceId: string) => inboxOf(deviceId).map((m) => (m.token.startsWith("blob") ? m.token : m.token.split(":")[0]));

/** Carol's device shows a code; the dialog enters it, confirms Carol, and waits for her answer. */
async function pairWithCarol(ticket: string, transferPassword?: string) {
  const code = (await generatePairCode("dev-carol", "Carol's laptop"))!;
  const onClose = vi.fn();
  render(<SendViaInboxModal ticket={ticket} transferPassword={transferPassword} onClose={onClose} />);
  fireEvent.click(screen.getByText("Add new contact via pair code"));
  code.split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));
  fireEvent.click(screen.getByText("Verify & Send"));
  expect(await screen.findByText("Send to Carol's laptop")).toBeTruthy();
  expect(inboxOf("dev-carol")).toEqual([]);
  await press("Send to Carol's laptop");
  await screen.findByText("Waiting for Carol's laptop to confirm the pairing before sending…");
  expect(kinds("dev-carol")).toEqual(["__PAIR__"]);
  const note = inboxOf("dev-carol")[0]!;
  const carol = (await generateHintKeyPair((await ownHintKeyPair())!.algorithm)).pair;
  /** Carol's answer, made with the code given (hers, or a guess). */
  const answer = async (withCode = code) => {
    const made = (await answerPairNote(note.token, withCode, "dev-carol", "dev-me", note.senderName, carol.publicText))!;
    await sendInboxMessage({ toDeviceId: "dev-me", senderName: "Carol", senderId: "dev-carol", token: made.token });
  };
  return { carol, answer, onClose };
}

describe("send via inbox", () => {
  beforeEach(() => {
    fake.reset();
    forgetSettingsFile();
    forgetDeviceId();
    forgetOwnHintKeyPair();
    installFakeStoreFiles({ "settings.json": { device_id: "dev-me" } });
    fake.refuse("get_secret", "Protected storage is not available: no session bus");
    vi.spyOn(console, "error").mockImplementation(() => {});
    setAnswerPollMs(10);
  });
  afterEach(() => endJoins());

  it("sends a locked ticket with a sealed hint only to a device whose key pairing gave", async () => {
    const bob = (await generateHintKeyPair()).pair;
    addContact("dev-bob", "Bob", { origin: "pairing" });
    addContact("dev-eve", "Eve", { origin: "message" });
    setPeerHintKey("dev-bob", bob.publicText);
    const onClose = vi.fn();
    render(<SendViaInboxModal ticket={LOCKED} transferPassword="hunter2" onClose={onClose} />);
    expect(screen.getByText("Password Protected")).toBeTruthy();
    // Only the contact that merely wrote to this inbox is marked.
    expect(screen.getAllByText("Unverified sender")).toHaveLength(1);
    expect(screen.getByText("Unverified sender").closest("button")?.textContent).toContain("Eve");
    await press("Bob");
    await waitFor(() => expect(inboxOf("dev-bob")).toHaveLength(2));
    const [ticket, hint] = inboxOf("dev-bob");
    expect(ticket!).toMatchObject({ token: LOCKED, senderId: "dev-me", senderName: "My Device" });
    const [, msgId, sealed] = hint!.token.split(":");
    expect(msgId).toBe(ticket!.id);
    const own = (await ownHintKeyPair())!;
    expect(await openTicketProof(sealed!, { ticketMsgId: msgId!, ticket: LOCKED, from: "dev-me", to: "dev-bob" }, bob, own.publicText)).toEqual({ password: "hunter2" });
    expect(hint!.token).not.toContain("hunter2");
    const [record] = loadSentTickets();
    expect(sentTicketPassword(record!.id)).toBe("hunter2");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it.each([
    ["a contact that never paired by code", "Eve", () => addContact("dev-eve", "Eve", { origin: "message" }), "Eve was not paired with this device by code, so it has no key to open it"],
    [
      "a hint the service does not take",
      "Bob",
      async () => {
        addContact("dev-bob", "Bob", { origin: "pairing" });
        setPeerHintKey("dev-bob", (await generateHintKeyPair()).pair.publicText);
        const fetch = globalThis.fetch;
        vi.spyOn(globalThis, "fetch").mockImplementation((input, init) =>
          String(init?.body ?? "").includes("PWDHINT:") ? Promise.reject(new TypeError("Load failed")) : fetch(input, init),
        );
      },
      "its message was not delivered (Network error)",
    ],
  ])("tells, and does not close, when the password stayed behind: %s", async (_case, name, contact, reason) => {
    await contact();
    const onClose = vi.fn();
    render(<SendViaInboxModal ticket={LOCKED} transferPassword="hunter2" onClose={onClose} />);
    await press(name);
    expect((await screen.findByRole("alert")).textContent).toBe(passwordLeftOutText(name, reason));
    expect(screen.getByLabelText("Sent without its password")).toBeTruthy();
    expect(screen.queryByLabelText("Sent")).toBeNull();
    expect(screen.getByText(name).closest("button")?.disabled).toBe(true);
    const id = name === "Eve" ? "dev-eve" : "dev-bob";
    expect(kinds(id)).toEqual([LOCKED]);
    // The conversation shows no password beside the sent ticket.
    const [record] = loadSentTickets();
    expect(record?.toDeviceId).toBe(id);
    expect(sentTicketPassword(record!.id)).toBeUndefined();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("offers no password to a locked ticket handed in without one", () => {
    render(<SendViaInboxModal ticket={LOCKED} onClose={() => {}} />);
    expect(screen.getByText("(Not included in chat)")).toBeTruthy();
  });

  it("proves an unlocked ticket to a paired device with a hint that carries no password", async () => {
    const bob = (await generateHintKeyPair()).pair;
    addContact("dev-bob", "Bob", { origin: "pairing" });
    setPeerHintKey("dev-bob", bob.publicText);
    render(<SendViaInboxModal ticket="blobPLAIN" onClose={() => {}} />);
    await press("Bob");
    await waitFor(() => expect(inboxOf("dev-bob")).toHaveLength(2));
    const [ticket, hint] = inboxOf("dev-bob");
    const [, msgId, sealed] = hint!.token.split(":");
    const own = (await ownHintKeyPair())!;
    expect(await openTicketProof(sealed!, { ticketMsgId: msgId!, ticket: "blobPLAIN", from: "dev-me", to: "dev-bob" }, bob, own.publicText)).toEqual({});
    expect(msgId).toBe(ticket!.id);
  });

  it("leaves the send spinner and \"Verifying…\" when the service never answers", async () => {
    addContact("dev-bob", "Bob", { origin: "pairing" });
    standin.current.hang("*");
    setCloudTimeoutMs(200);
    try {
      render(<SendViaInboxModal ticket="blobABC" onClose={() => {}} />);
      await press("Bob");
      expect(await screen.findByText(TIMEOUT_TEXT)).toBeTruthy();
      await waitFor(() => expect(screen.getByText("Bob").closest("button")?.disabled).toBe(false));
      fireEvent.click(screen.getByText("Add new contact via pair code"));
      "1234".split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));
      fireEvent.click(screen.getByText("Verify & Send"));
      expect(await screen.findByText("Verifying…")).toBeTruthy();
      await waitFor(() => expect(screen.queryByText("Verifying…")).toBeNull());
      expect(screen.getAllByText(TIMEOUT_TEXT).length).toBeGreaterThan(0);
      expect(screen.getByText("Verify & Send")).toBeTruthy();
    } finally {
      setCloudTimeoutMs(CLOUD_TIMEOUT_MS);
    }
  });

  it("shows the service's refusal and refuses tickets of another kind", async () => {
    addContact("dev-bob", "Bob", { origin: "pairing" });
    standin.current.failNext("POST", "/api/inbox/send", 422, JSON.stringify({ detail: [{ msg: "token too long" }] }));
    render(<SendViaInboxModal ticket="blobABC" onClose={() => {}} />);
    await press("Bob");
    expect(await screen.findByText("token too long")).toBeTruthy();
    await press("Bob");
    await waitFor(() => expect(inboxOf("dev-bob")).toHaveLength(1));
  });

  it("refuses a letter in a code box", () => {
    render(<SendViaInboxModal ticket="blobABC" onClose={() => {}} />);
    fireEvent.click(screen.getByText("Add new contact via pair code"));
    fireEvent.change(screen.getByLabelText("Digit 1"), { target: { value: "x" } });
    expect((screen.getByLabelText("Digit 1") as HTMLInputElement).value).toBe("");
  });

  it("after \"Verify & Send\", waits for the new contact's key, then sends the ticket proven and with its password", async () => {
    const { carol, answer, onClose } = await pairWithCarol(LOCKED, "hunter2");
    expect(loadContacts()).toEqual([{ deviceId: "dev-carol", deviceName: "Carol's laptop", origin: "pairing" }]);
    expect(screen.queryByLabelText("Sent")).toBeNull();
    await answer();
    expect(await screen.findByLabelText("Sent")).toBeTruthy();
    expect(kinds("dev-carol")).toEqual(["__PAIR__", "__PAIR_CONFIRM__", LOCKED, "PWDHINT"]);
    const [, , ticket, hint] = inboxOf("dev-carol");
    const [, msgId, sealed] = hint!.token.split(":");
    expect(msgId).toBe(ticket!.id);
    const own = (await ownHintKeyPair())!;
    expect(await openTicketProof(sealed!, { ticketMsgId: msgId!, ticket: LOCKED, from: "dev-me", to: "dev-carol" }, carol, own.publicText)).toEqual({ password: "hunter2" });
    expect(sentTicketPassword(loadSentTickets()[0]!.id)).toBe("hunter2");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it.each([
    [
      "never answers: the ticket goes, and the dialog says its password did not",
      () => endJoins(),
      [LOCKED],
      passwordLeftOutText("Carol's laptop", "Carol's laptop did not confirm the pairing in time"),
    ],
    [
      "answers without proof of the code: nothing goes",
      (answer: (code: string) => Promise<void>) => answer("0000"),
      [],
      pairingRefusedText("Carol's laptop"),
    ],
  ])("a new contact that %s", async (_case, end, sent, text) => {
    const { answer, onClose } = await pairWithCarol(LOCKED, "hunter2");
    await end(answer);
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
    expect(inboxOf("dev-carol").filter((m) => m.token.startsWith("blob") || m.token.startsWith("PWDHINT")).map((m) => m.token)).toEqual(sent);
    expect(screen.queryByLabelText("Sent")).toBeNull();
    expect(loadSentTickets().map((r) => sentTicketPassword(r.id))).toEqual(sent.map(() => undefined));
    expect(onClose).not.toHaveBeenCalled();
  });

  it("reads an unknown code as invalid", async () => {
    render(<SendViaInboxModal ticket="blobABC" onClose={() => {}} />);
    fireEvent.click(screen.getByText("Add new contact via pair code"));
    "0000".split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));
    fireEvent.click(screen.getByText("Verify & Send"));
    expect(await screen.findByText("Invalid or expired code")).toBeTruthy();
  });
});
