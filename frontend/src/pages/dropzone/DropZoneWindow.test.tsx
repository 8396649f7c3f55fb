import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeShare, type FakeShare } from "../../test/fakeShare";
import { DropZoneWindow, type InboxSendButtonProps } from "./DropZoneWindow";
import { CONTACTS_KEY, createDropZoneStore, type DropZoneStore } from "./dropZoneStore";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

let native: FakeShare;
let store: DropZoneStore;

async function drop(...paths: string[]) {
  await act(async () => {
    fake.emit("quill://drag-drop", { type: "drop", paths, position: { x: 0, y: 0 } });
  });
}

function SendButton({ contact, sent, onSent }: InboxSendButtonProps) {
  return (
    <button type="button" disabled={sent} onClick={onSent}>
      {sent ? "Sent" : `Send to ${contact.deviceName}`}
    </button>
  );
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake.reset();
  native = installFakeShare();
  fake.handle("plugin:window|set_size", () => null);
  fake.handle("plugin:window|set_resizable", () => null);
  store = createDropZoneStore();
});
afterEach(() => store.dispose());

describe("DropZoneWindow", () => {
  it("makes the document transparent while it is shown", () => {
    const { unmount } = render(<DropZoneWindow store={store} />);
    expect(document.body.style.getPropertyValue("background")).toBe("transparent");
    expect(document.body.style.getPropertyPriority("background")).toBe("important");
    unmount();
    expect(document.body.style.getPropertyValue("background")).toBe("");
  });

  it("shows the dropped share in a bar with its progress, and the close button stops it", async () => {
    render(<DropZoneWindow store={store} />);
    await drop("C:\\Users\\ana\\photo.jpg");
    expect(screen.getByText("photo.jpg")).toBeTruthy();
    expect(screen.getByText("Ready to receive")).toBeTruthy();
    expect(screen.queryByTitle("Select contact to send via Inbox")).toBeNull();
    await act(async () => {
      fake.emit("quill:transfer-started", { ticket: native.running });
      fake.emit("quill:transfer-progress", "20:1000:0");
    });
    expect(screen.getByText("Sending... 2%")).toBeTruthy();
    expect((screen.getByTestId("dropzone-progress").firstChild as HTMLElement).style.width).toBe("3%");
    await act(async () => fake.emit("quill:transfer-completed", { ticket: native.running }));
    expect(screen.getByText("Sent Successfully!")).toBeTruthy();
    expect(screen.queryByTitle("Copy Transfer Code")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Stop & Close" })));
    expect(screen.getByTestId("dropzone-circle")).toBeTruthy();
    expect(native.running).toBeNull();
  });

  it("with the inbox branch, lists the saved contacts and marks those the ticket went to", async () => {
    localStorage.setItem(CONTACTS_KEY, JSON.stringify([{ deviceId: "d1", deviceName: "Office PC" }]));
    render(<DropZoneWindow store={store} inbox={{ SendButton }} />);
    await drop("/a", "/b");
    expect(screen.getByText("2 files")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Inbox (1)")));
    expect(screen.getByText("Select Contact to Send")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close Contact List" })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Send to Office PC")));
    expect(screen.queryByText("Select Contact to Send")).toBeNull();
    await act(async () => fireEvent.click(screen.getByText("Inbox (1)")));
    expect(screen.getByRole("button", { name: "Sent" })).toBeTruthy();
  });

  it("an unfolded list without contacts says so", async () => {
    render(<DropZoneWindow store={store} inbox={{ SendButton }} />);
    await drop("/a");
    await act(async () => fireEvent.click(screen.getByText("Inbox")));
    expect(screen.getByText("No saved contacts yet.")).toBeTruthy();
  });
});
