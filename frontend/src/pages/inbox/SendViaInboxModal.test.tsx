import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { forgetDeviceId } from "../../lib/cloud/identity";
import { endJoins } from "../../lib/cloud/joining";
import { CLOUD_TIMEOUT_MS, setCloudTimeoutMs, TIMEOUT_TEXT } from "../../lib/cloud/client";
import { forgetOwnHintKeyPair, generateHintKeyPair, openTicketProof, ownHintKeyPair, setPeerHintKey } from "../../lib/cloud/hints";
import { addContact, loadContacts, loadSentTickets, sentTicketPassword } from "../../lib/cloud/records";
import { forgetSettingsFile } from "../../lib/settingsFile";
import { SendViaInboxModal } from "./SendViaInboxModal";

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

describe("send via inbox", () => {
  beforeEach(() => {
    fake.reset();
    forgetSettingsFile();
    forgetDeviceId();
    forgetOwnHintKeyPair();
    installFakeStoreFiles({ "settings.json": { device_id: "dev-me" } });
    fake.refuse("get_secret", "Protected storage is not available: no session bus");
    vi.spyOn(console, "error").mockImplementation(() => {});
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

  it("sends no hint to a contact without a known key, and none when the password was removed", async () => {
    addContact("dev-eve", "Eve", { origin: "message" });
    const { unmount } = render(<SendViaInboxModal ticket={LOCKED} transferPassword="hunter2" onClose={() => {}} />);
    await press("Eve");
    await waitFor(() => expect(screen.queryByText("Eve")?.closest("button")?.disabled).toBe(true));
    await waitFor(() => expect(inboxOf("dev-eve").map((m) => m.token)).toEqual([LOCKED]));
    await new Promise((r) => setTimeout(r, 100));
    expect(inboxOf("dev-eve").map((m) => m.token)).toEqual([LOCKED]);
    unmount();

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

  it("names the device a code belongs to and sends only after the user confirms", async () => {
    const code = await (await import("../../lib/cloud/client")).generatePairCode("dev-carol", "Carol's laptop");
    render(<SendViaInboxModal ticket="blobABC" onClose={() => {}} />);
    fireEvent.click(screen.getByText("Add new contact via pair code"));
    fireEvent.change(screen.getByLabelText("Digit 1"), { target: { value: "x" } });
    expect((screen.getByLabelText("Digit 1") as HTMLInputElement).value).toBe("");
    code!.split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));
    fireEvent.click(screen.getByText("Verify & Send"));
    expect(await screen.findByText("Send to Carol's laptop")).toBeTruthy();
    expect(inboxOf("dev-carol")).toEqual([]);
    await press("Send to Carol's laptop");
    await waitFor(() => expect(inboxOf("dev-carol").map((m) => m.token.split(":")[0])).toEqual(["__PAIR__", "blobABC"]));
    expect(loadContacts()).toEqual([{ deviceId: "dev-carol", deviceName: "Carol's laptop", origin: "pairing" }]);
  });

  it("reads an unknown code as invalid", async () => {
    render(<SendViaInboxModal ticket="blobABC" onClose={() => {}} />);
    fireEvent.click(screen.getByText("Add new contact via pair code"));
    "0000".split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));
    fireEvent.click(screen.getByText("Verify & Send"));
    expect(await screen.findByText("Invalid or expired code")).toBeTruthy();
  });
});
