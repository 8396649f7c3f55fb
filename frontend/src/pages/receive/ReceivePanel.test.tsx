import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useCallback, useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { protectTicket } from "../../lib/ticketPassword";
import { useHistoryStore } from "../../stores/history";
import { ReceivePanel } from "./ReceivePanel";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));
vi.mock("../../lib/sounds", () => ({ playRingtone: vi.fn(), playErrorTone: vi.fn() }));
vi.mock("../../stores/notifications", () => ({ sendSystemNotification: vi.fn(async () => true) }));

const flush = () => act(async () => {});

beforeEach(() => {
  fake.reset();
  fake.handle("plugin:path|resolve_directory", () => "/home/ada/Downloads");
  fake.handle("fetch_ticket_metadata", () => ({ file_name: "photos", size: 5 }));
  fake.handle("receive_file", () => new Promise(() => {}));
  fake.handle("cancel_receive", () => null);
  fake.handle("check_ticket", ({ ticket }) => String(ticket).startsWith("blob"));
  useHistoryStore.setState({ records: [] });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("ReceivePanel", () => {
  it("takes a handed-over ticket once, then shows the receive and cancels back to an empty entry", async () => {
    const consumed = vi.fn();
    const { rerender } = render(<ReceivePanel prefillTicket="blobINBOX" onTicketConsumed={consumed} />);
    await flush();
    const field = screen.getByPlaceholderText("Paste transfer code here...") as HTMLTextAreaElement;
    expect(field.value).toBe("blobINBOX");
    expect(consumed).toHaveBeenCalledTimes(1);
    fireEvent.change(field, { target: { value: "blobEDITED" } });
    rerender(<ReceivePanel prefillTicket="blobINBOX" onTicketConsumed={() => consumed()} />);
    expect(field.value).toBe("blobEDITED");
    await flush();

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect & Receive" })));
    expect(screen.getByRole("status").textContent).toBe("Establishing connection...");
    expect(screen.getByText("Keep QuillFerry open during the download")).toBeTruthy();

    const receiveId = String(fake.calls("receive_file")[0]!.receiveId);
    act(() => {
      fake.emit("quill:receive-started", { receiveId });
      fake.emit("quill:receive-file-names", { receiveId, names: JSON.stringify(["a.txt", "b.txt", "c.txt", "d/1.txt", "d/2.txt", "e.txt", "f.txt"]) });
      fake.emit("quill:receive-progress", { receiveId, progress: "10:100:1000" });
    });
    expect(screen.getAllByRole("status")[0]!.textContent).toBe("Receiving...");
    act(() => fake.emit("quill:receive-progress", { receiveId, progress: "100:100:1000" }));
    expect(screen.getAllByRole("status")[0]!.textContent).toBe("Saving...");
    expect(screen.getByTestId("transfer-progress")).toBeTruthy();
    const list = screen.getByRole("list", { name: "Incoming items" });
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["a.txt", "b.txt", "c.txt", "d", "e.txt", "+1 more"]);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
    expect((screen.getByPlaceholderText("Paste transfer code here...") as HTMLTextAreaElement).value).toBe("");
    expect(fake.calls("cancel_receive")).toHaveLength(1);
    expect(useHistoryStore.getState().records.map((r) => r.status)).toEqual(["cancelled"]);
  });

  it("shows a failure in its dialog, takes the focus to its button and gives it back to the field when OK closes it", async () => {
    fake.handle("receive_file", () => Promise.reject(JSON.stringify({ kind: "sender-unreachable", message: "Failed to receive file: Connection failed: refused" })));
    render(<ReceivePanel />);
    fireEvent.change(screen.getByPlaceholderText("Paste transfer code here..."), { target: { value: "blobX" } });
    await flush();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect & Receive" })));
    await flush();
    const dialog = screen.getByRole("alertdialog");
    expect(dialog.textContent).toContain("Transfer Failed");
    expect(dialog.textContent).toContain("The sender could not be reached.");
    const ok = screen.getByRole("button", { name: "common:ok" });
    await waitFor(() => expect(document.activeElement).toBe(ok));
    await act(async () => fireEvent.click(ok));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    const field = screen.getByPlaceholderText("Paste transfer code here...") as HTMLTextAreaElement;
    expect(field.value).toBe("blobX");
    await waitFor(() => expect(document.activeElement).toBe(field));
  });
});

describe("ReceivePanel with a locked ticket from the inbox", () => {
  it("opens it with the handed password although the host clears its prefill at once", async () => {
    const locked = await protectTicket("blobINBOX", "given");
    function Host() {
      const [ticket, setTicket] = useState(locked);
      const [password, setPassword] = useState("given");
      const consumed = useCallback(() => {
        setTicket("");
        setPassword("");
      }, []);
      return <ReceivePanel prefillTicket={ticket} prefillPassword={password} onTicketConsumed={consumed} />;
    }
    render(<Host />);
    await waitFor(() => expect(screen.getByTestId("ticket-preview").textContent).toContain("photos"));
    expect(fake.calls("fetch_ticket_metadata")).toEqual([{ ticket: "blobINBOX" }]);
    expect(screen.getByRole("button", { name: "Connect & Receive" })).toBeTruthy();
  });
});
