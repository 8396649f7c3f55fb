import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { forgetDeviceId } from "../../lib/cloud/identity";
import { addContact, loadSentTickets } from "../../lib/cloud/records";
import { forgetSettingsFile } from "../../lib/settingsFile";
import { withStandin } from "../../test/cloudStandin";
import { fake } from "../../test/fakeBridge";
import { installFakeShare } from "../../test/fakeShare";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { DropZoneWindow } from "../dropzone/DropZoneWindow";
import { createDropZoneStore, type DropZoneStore } from "../dropzone/dropZoneStore";
import { dropZoneInbox } from "./DropZoneContacts";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const standin = withStandin();
let store: DropZoneStore;

const inboxOf = (deviceId: string) => standin.current.state.inboxes.get(deviceId) ?? [];

async function shareAndOpenContacts() {
  render(<DropZoneWindow store={store} inbox={dropZoneInbox} />);
  await act(async () => {
    fake.emit("quill://drag-drop", { type: "drop", paths: ["/home/ana/photo.jpg"], position: { x: 0, y: 0 } });
  });
  fireEvent.click(await screen.findByTitle("Select contact to send via Inbox"));
}

const sendButtonOf = (name: string) => screen.getByText(name).parentElement!.querySelector("button")!;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  localStorage.clear();
  fake.reset();
  forgetSettingsFile();
  forgetDeviceId();
  installFakeShare();
  fake.handle("plugin:window|set_size", () => null);
  fake.handle("plugin:window|set_resizable", () => null);
  store = createDropZoneStore();
});
afterEach(() => store.dispose());

describe("drop zone inbox send", () => {
  it("sends the share's ticket to the chosen contact's inbox under this device's id, then marks it sent", async () => {
    installFakeStoreFiles({ "settings.json": { device_id: "dev-me" } });
    addContact("dev-bob", "Bob", { origin: "pairing" });
    addContact("dev-eve", "Eve", { origin: "message" });
    await shareAndOpenContacts();
    expect(screen.getByText("Inbox (2)")).toBeTruthy();
    // Only the contact that merely wrote to this inbox is marked.
    expect(screen.getByText("Unverified sender").parentElement?.textContent).toContain("Eve");
    expect(screen.getAllByText("Unverified sender")).toHaveLength(1);
    fireEvent.click(sendButtonOf("Bob"));
    await waitFor(() => expect(store.getState().sentTo).toEqual(["dev-bob"]));
    const ticket = store.getState().ticket;
    expect(inboxOf("dev-bob")).toEqual([expect.objectContaining({ token: ticket, senderId: "dev-me", senderName: "QuillFerry" })]);
    expect(inboxOf("dev-eve")).toEqual([]);
    // The list folds after a send; unfolded again, the contact shows it got the ticket.
    expect(store.getState().contactListOpen).toBe(false);
    fireEvent.click(screen.getByTitle("Select contact to send via Inbox"));
    expect(sendButtonOf("Bob").textContent).toContain("Sent");
    expect(sendButtonOf("Bob").disabled).toBe(true);
    expect(sendButtonOf("Eve").disabled).toBe(false);
    expect(loadSentTickets()).toEqual([expect.objectContaining({ toDeviceId: "dev-bob", toDeviceName: "Bob", token: ticket })]);
  });

  it("sends nothing without this device's id, and the button becomes available again", async () => {
    fake.refuse("plugin:store|load", "disk full");
    addContact("dev-bob", "Bob", { origin: "pairing" });
    await shareAndOpenContacts();
    fireEvent.click(sendButtonOf("Bob"));
    await waitFor(() => expect(sendButtonOf("Bob").textContent).toBe("Send"));
    expect(sendButtonOf("Bob").disabled).toBe(false);
    expect(inboxOf("dev-bob")).toEqual([]);
    expect(store.getState().sentTo).toEqual([]);
    expect(store.getState().contactListOpen).toBe(true);
  });
});
