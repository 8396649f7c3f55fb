import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, Outlet, RouterProvider } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { resetLaunchIntents } from "../../flows/launchIntent";
import { forgetMainSender } from "../../flows/sender";
import { useHistoryStore } from "../../stores/history";
import { useTransferStore } from "../../stores/transfer";
import { TransferPage } from "./TransferPage";
import type { TransferOutletContext } from "./useTransferOutlet";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const initial = useTransferStore.getState();
let nativeShare: string | null;

function openPage(context?: Partial<TransferOutletContext>) {
  const router = createMemoryRouter([{ path: "/", element: <Outlet context={context} />, children: [{ index: true, element: <TransferPage /> }] }]);
  return render(<RouterProvider router={router} />);
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake.reset();
  installFakeStoreFiles();
  resetLaunchIntents();
  forgetMainSender();
  sessionStorage.clear();
  useTransferStore.setState(initial, true);
  useHistoryStore.setState({ records: [] });
  nativeShare = null;
  fake.handle("check_launch_intent", () => null);
  fake.handle("check_path_type", () => "file");
  fake.handle("plugin:dialog|open", () => ["/home/a/report.pdf"]);
  fake.handle("start_sharing", () => (nativeShare = "blobticket1"));
  fake.handle("stop_sharing", () => ((nativeShare = null), null));
  fake.handle("get_sharing_status", () => nativeShare);
  fake.handle("get_file_size", () => 2048);
});

describe("TransferPage", () => {
  it("walks a send from picking to the completion screen and back", async () => {
    openPage();
    expect(screen.getByRole("tab", { name: "Receive" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Browse File" }));
    await screen.findByText("report.pdf");
    expect(screen.getByText("File · Ready to transfer")).toBeTruthy();

    const hint = screen.getByTestId("password-hint");
    expect(hint.textContent).toBe("");
    fireEvent.change(screen.getByPlaceholderText("Leave blank for no password"), { target: { value: "pw" } });
    expect(screen.getByRole("button", { name: "Start Protected Transfer" })).toBeTruthy();
    // The hint fills a line that was already there: the button does not move.
    expect(screen.getByTestId("password-hint")).toBe(hint);
    expect(hint.textContent).toBe("Receiver will be asked for this password before connecting");
    expect(hint.className).toContain("min-h-4");
    fireEvent.change(screen.getByPlaceholderText("Leave blank for no password"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Start Secure Transfer" }));

    await screen.findByText("blobticket1");
    expect(screen.getByText("Awaiting connection...")).toBeTruthy();
    expect(screen.getByText("Sending ·")).toBeTruthy();
    expect(screen.queryByRole("tab", { name: "Receive" })).toBeNull();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();

    await act(async () => fake.emit("quill:transfer-started", { ticket: "blobticket1" }));
    await screen.findByText("Transferring", { selector: "span.rounded-full" });
    expect(screen.queryByText("blobticket1")).toBeNull();
    expect(screen.getByTestId("transfer-progress")).toBeTruthy();

    await act(async () => fake.emit("quill:transfer-completed", { ticket: "blobticket1" }));
    await screen.findByText("Transfer Completed Successfully");
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /New Transfer/ }));
    await screen.findByText("Drop files or folders here");
    expect(screen.getByRole("tab", { name: "Receive" })).toBeTruthy();
    expect(useHistoryStore.getState().records).toHaveLength(1);
  });

  it("empties the password when the selection is removed", async () => {
    openPage();
    fireEvent.click(screen.getByRole("button", { name: "Browse File" }));
    await screen.findByText("report.pdf");
    fireEvent.change(screen.getByPlaceholderText("Leave blank for no password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Remove selection" }));
    fireEvent.click(screen.getByRole("button", { name: "Browse File" }));
    await screen.findByText("report.pdf");
    expect((screen.getByPlaceholderText("Leave blank for no password") as HTMLInputElement).value).toBe("");
  });

  it("shows the history section and the frame's flow choice", async () => {
    const { unmount } = openPage({ activeView: "history" });
    expect(screen.getByText("No transfers yet")).toBeTruthy();
    unmount();
    openPage({ activeView: "transfer", flowScreen: "receive" });
    expect(screen.getByPlaceholderText("Paste transfer code here...")).toBeTruthy();
  });

  it("opens the Send screen with a path the program was started with", async () => {
    const setActiveView = vi.fn();
    const setFlowScreen = vi.fn();
    fake.handle("check_launch_intent", () => "C:\\Users\\a\\photos");
    fake.handle("check_path_type", () => "directory");
    openPage({ activeView: "inbox", flowScreen: "receive", setActiveView, setFlowScreen });
    await waitFor(() => expect(useTransferStore.getState()).toMatchObject({ selectedPath: "C:\\Users\\a\\photos", pathType: "directory" }));
    expect(setActiveView).toHaveBeenCalledWith("transfer");
    expect(setFlowScreen).toHaveBeenCalledWith("send");
  });

  it("a ticket from the inbox opens the Receive screen", async () => {
    const setFlowScreen = vi.fn();
    const setPendingTicket = vi.fn();
    openPage({ flowScreen: "send", pendingTicket: "blobfrominbox", setFlowScreen, setPendingTicket });
    await waitFor(() => expect(setFlowScreen).toHaveBeenCalledWith("receive"));
    expect(setPendingTicket).toHaveBeenCalledWith("");
  });
});
