import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { sendInboxMessage } from "../../lib/cloud/client";
import { forgetOwnHintKeyPair, generateHintKeyPair, sealTicketProof } from "../../lib/cloud/hints";
import { forgetDeviceId } from "../../lib/cloud/identity";
import { buildPasswordHintToken } from "../../lib/cloud/messages";
import { checkPairAnswer, startJoin } from "../../lib/cloud/pairing";
import { addContact, loadContacts, markContactDeleted, recordSentTicket } from "../../lib/cloud/records";
import { forgetSettingsFile } from "../../lib/settingsFile";
import { protectTicket } from "../../lib/ticketPassword";
import { InboxPage } from "./InboxPage";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const standin = withStandin();
const fromBob = (token: string) => sendInboxMessage({ toDeviceId: "dev-a", senderName: "Bob", senderId: "dev-b", token });

describe("inbox page", () => {
  beforeEach(() => {
    fake.reset();
    forgetSettingsFile();
    forgetDeviceId();
    forgetOwnHintKeyPair();
    installFakeStoreFiles({ "settings.json": { device_id: "dev-a" } });
    fake.refuse("get_secret", "Protected storage is not available: no session bus");
    fake.handle("plugin:notification|is_permission_granted", () => true);
    fake.handle("plugin:notification|notify", () => null);
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("pairs by code, then shows the password a paired device sealed for its locked ticket", async () => {
    const onReceive = vi.fn();
    render(<InboxPage onReceiveTicket={onReceive} />);
    fireEvent.click(await screen.findByText("Generate"));
    const code = await waitFor(() => {
      const text = within(screen.getByTestId("pair-code")).getAllByText(/\d/).map((e) => e.textContent).join("");
      expect(text).toMatch(/^\d{4}$/);
      return text;
    });
    expect(screen.getByText(`Active code: ${code}`)).toBeTruthy();

    // What is not a note is ignored; then device B enters the code elsewhere,
    // takes the page's answer and confirms it.
    const bob = (await generateHintKeyPair()).pair;
    await sendInboxMessage({ toDeviceId: "dev-a", senderName: "Mallory", senderId: "dev-m", token: `__PAIR__:${bob.publicText}` });
    const join = startJoin(code, "dev-a", "dev-b", "Bob", bob.publicText);
    await fromBob(join.token);
    const answer = await waitFor(() => {
      const found = standin.current.state.inboxes.get("dev-b")?.[0];
      expect(found).toBeDefined();
      return found!;
    });
    const checked = (await checkPairAnswer(answer.token, join.state))!;
    expect(loadContacts()).toEqual([]);
    await fromBob(checked.confirmToken);
    expect(await screen.findByText("Connected!")).toBeTruthy();
    expect(loadContacts()).toEqual([{ deviceId: "dev-b", deviceName: "Bob", origin: "pairing" }]);
    const aliceKey = checked.ownerKey;

    const locked = await protectTicket("blobSECRET", "hunter2");
    const ticketId = (await fromBob(locked))!;
    await fromBob(buildPasswordHintToken(ticketId, (await sealTicketProof({ from: "dev-b", to: "dev-a", ticketMsgId: ticketId, ticket: locked, password: "hunter2" }, bob, aliceKey))!));
    // Anyone can write Bob's id on a ticket: without Bob's proof it shows as unverified.
    await fromBob("blob::pw:v1.no.hint.here");
    await act(async () => {
      fireEvent.click(screen.getByLabelText("Refresh"));
    });
    expect(await screen.findByText("hunter2")).toBeTruthy();
    expect(screen.getByText("Password Protected")).toBeTruthy();
    const marks = screen.getAllByText("Unverified sender");
    expect(marks).toHaveLength(1);
    expect(marks[0]!.closest("div")?.textContent).toContain("no.hint.here");
    const receive = screen.getAllByText("Receive");
    expect(receive).toHaveLength(2);
    fireEvent.click(receive[0]!);
    expect(onReceive).toHaveBeenCalledWith(locked, "hunter2");
    fireEvent.click(receive[1]!);
    expect(onReceive).toHaveBeenLastCalledWith("blob::pw:v1.no.hint.here", undefined);
  });

  it("leaves its waiting states when the service never answers", async () => {
    const { CLOUD_TIMEOUT_MS, setCloudTimeoutMs, TIMEOUT_TEXT } = await import("../../lib/cloud/client");
    standin.current.hang("*");
    setCloudTimeoutMs(200);
    try {
      render(<InboxPage onReceiveTicket={() => {}} />);
      // The first list gives up: the placeholders give way to the empty list.
      expect(await screen.findByText("No chats yet")).toBeTruthy();
      fireEvent.click(screen.getByText("Generate"));
      expect(await screen.findByText("…")).toBeTruthy();
      await waitFor(() => expect(screen.queryByText("…")).toBeNull());
      fireEvent.click(screen.getByText("Cancel"));
      fireEvent.click(screen.getByLabelText("Add contact"));
      "1234".split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));
      fireEvent.click(screen.getByText("Verify & Add"));
      expect(await screen.findByText("Verifying…")).toBeTruthy();
      expect(await screen.findByText(TIMEOUT_TEXT)).toBeTruthy();
      expect(screen.getByText("Verify & Add")).toBeTruthy();
    } finally {
      setCloudTimeoutMs(CLOUD_TIMEOUT_MS);
    }
  });

  it.each([
    ["the service refuses it", 500, JSON.stringify({ detail: "Storage offline" }), "Could not delete this message: Storage offline"],
    ["the service answers something that is not JSON", 502, "<html>Bad Gateway</html>", "Could not delete this message: The service refused the delete (502)"],
    ["the service no longer holds it", 404, JSON.stringify({ detail: "Message not found" }), null],
    ["the service deletes it", 0, "", null],
  ])("a received message leaves the conversation only once deleted: %s", async (_case, status, raw, shown) => {
    await fromBob("blobFROMBOB");
    if (status) standin.current.failNext("DELETE", `/api/inbox/messages/dev-a/${standin.current.state.inboxes.get("dev-a")![0]!.id}`, status, raw);
    render(<InboxPage onReceiveTicket={() => {}} />);
    fireEvent.click(await screen.findByLabelText("Delete message"));
    if (shown === null) {
      await waitFor(() => expect(screen.queryByText("Transfer Ticket")).toBeNull());
      expect(screen.queryByRole("alert")).toBeNull();
    } else {
      expect((await screen.findByRole("alert")).textContent).toBe(shown);
      expect(screen.getByText("Transfer Ticket")).toBeTruthy();
      // Tried again, it goes.
      fireEvent.click(screen.getByLabelText("Delete message"));
      await waitFor(() => expect(screen.queryByText("Transfer Ticket")).toBeNull());
      expect(screen.queryByRole("alert")).toBeNull();
    }
    if (!status) expect(standin.current.state.inboxes.get("dev-a")).toEqual([]);
  });

  it("an invitation card stays, saying so, when its reply is refused; only a reply taken makes the contact", async () => {
    await sendInboxMessage({ toDeviceId: "dev-a", senderName: "Carol", senderId: "dev-c", token: "INVITE:carol:uid-c" });
    render(<InboxPage onReceiveTicket={() => {}} />);
    const accept = await screen.findByText("Accept");
    standin.current.failNext("POST", "/api/inbox/send", 503, JSON.stringify({ detail: "Inbox service busy" }));
    fireEvent.click(accept);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not accept the invitation: Inbox service busy");
    expect(loadContacts()).toEqual([]);
    expect(standin.current.state.inboxes.get("dev-a")?.map((m) => m.token)).toEqual(["INVITE:carol:uid-c"]);
    fireEvent.click(screen.getByText("Accept"));
    await waitFor(() => expect(screen.queryByText("Accept")).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(loadContacts().map((c) => c.deviceId)).toEqual(["dev-c"]);
    expect(standin.current.state.inboxes.get("dev-c")?.map((m) => m.token.split(":")[0])).toEqual(["INVITE_ACCEPT"]);
    expect(standin.current.state.inboxes.get("dev-a")).toEqual([]);
  });

  it("lists a deleted device's ticket without bringing it back, and shows names as text", async () => {
    markContactDeleted("dev-b");
    await sendInboxMessage({ toDeviceId: "dev-a", senderName: "<b>Eve</b>", senderId: "dev-e", token: "blobE" });
    await fromBob("blobB");
    render(<InboxPage onReceiveTicket={() => {}} />);
    expect(await screen.findAllByText("<b>Eve</b>")).not.toHaveLength(0);
    expect(loadContacts().map((c) => c.deviceId)).toEqual(["dev-e"]);
    expect(document.querySelector("b")?.textContent).not.toBe("Eve");
  });

  it.each<{ name: string; clipboard: { writeText(text: string): Promise<void> } | undefined; shown: string; title: string | null }>([
    { name: "the clipboard took it", clipboard: { writeText: async () => {} }, shown: "Copied!", title: null },
    {
      name: "the clipboard refused it",
      clipboard: {
        writeText: async () => {
          throw new Error("Write permission denied.");
        },
      },
      shown: "Copy failed",
      title: "Write permission denied.",
    },
    { name: "there is no clipboard", clipboard: undefined, shown: "Copy failed", title: "The clipboard is not available" },
  ])("a password's Copy reads $shown when $name", async ({ clipboard, shown, title }) => {
    vi.stubGlobal("navigator", { ...navigator, clipboard });
    try {
      addContact("dev-b", "Bob", { origin: "pairing" });
      recordSentTicket("dev-b", "Bob", await protectTicket("blobMINE", "hunter2"), "hunter2");
      render(<InboxPage onReceiveTicket={() => {}} />);
      fireEvent.click(await screen.findByText("Copy"));
      const button = await screen.findByText(shown);
      expect(button.getAttribute("title")).toBe(title);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
