import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { useReceiveStatusStore } from "../../stores/receiveStatus";
import { useAppSettingStore, whenSettingsLoaded } from "../../stores/settings";
import { resetShellSwitches, useShellSwitchStore } from "../../stores/shellSwitches";
import { useTransferStore } from "../../stores/transfer";
import * as sounds from "../../lib/sounds";
import { AppLayout } from "./AppLayout";
import { useLayoutContext } from "./layoutContext";

vi.mock("../../lib/bridge", async () => {
  const bridge = await import("../../test/fakeBridge");
  // The settings store loads as soon as it is imported.
  (await import("../../test/fakeStoreFile")).installFakeStoreFiles();
  return bridge;
});

// A page that shows and drives the frame's context, as the transfer page does.
function ContextProbe() {
  const ctx = useLayoutContext();
  return (
    <div>
      <span data-testid="ctx">{JSON.stringify({ view: ctx.activeView, flow: ctx.flowScreen, active: ctx.isTransferActive, ticket: ctx.pendingTicket })}</span>
      <button onClick={() => ctx.setFlowScreen("receive")}>to receive</button>
      <button onClick={() => ctx.setPendingTicket("blobTICKET")}>set ticket</button>
    </div>
  );
}

function openFrame(path = "/") {
  const router = createMemoryRouter(
    [{ path: "/", element: <AppLayout />, children: [{ index: true, element: <ContextProbe /> }, { path: "settings", element: <p>settings page</p> }] }],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  return router;
}

const ctx = () => JSON.parse(screen.getByTestId("ctx").textContent ?? "{}") as { view: string; flow: string; active: boolean; ticket: string };
const title = () => screen.getByRole("banner").querySelector("h1")?.textContent;

beforeEach(async () => {
  fake.reset();
  installFakeStoreFiles();
  fake.handle("set_close_to_tray", () => null);
  fake.handle("plugin:notification|is_permission_granted", () => true);
  fake.handle("plugin:updater|check", () => null);
  useReceiveStatusStore.setState({ isReceiving: false, own: {} });
  useTransferStore.getState().resetToIdle();
  await whenSettingsLoaded();
  useAppSettingStore.setState({ minimizeToTray: false, transferSounds: true, ringtone: "default", triggerUpdateCheck: false });
  resetShellSwitches();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("frame", () => {
  it("hands its state to the page and titles the header from it", () => {
    openFrame();
    expect(ctx()).toEqual({ view: "transfer", flow: "send", active: false, ticket: "" });
    expect(title()).toBe("Send a File");
    fireEvent.click(screen.getByText("to receive"));
    fireEvent.click(screen.getByText("set ticket"));
    expect(ctx()).toMatchObject({ flow: "receive", ticket: "blobTICKET" });
    expect(title()).toBe("Receive a File");
  });

  it("the sidebar changes section, visits settings and comes back", async () => {
    const router = openFrame();
    fireEvent.click(screen.getByRole("button", { name: /History/ }));
    expect(ctx().view).toBe("history");
    expect(title()).toBe("History");
    fireEvent.click(screen.getByRole("link", { name: /Settings/ }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/settings"));
    expect(title()).toBe("Settings");
    expect(screen.getByRole("link", { name: /Settings/ }).getAttribute("aria-current")).toBe("page");
    expect(router.state.historyAction).toBe("PUSH");
    fireEvent.click(screen.getByRole("button", { name: /Nearby/ }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/"));
    expect(ctx().view).toBe("nearby");
  });

  it("the footer claims no network state until the system reports one, then follows it", async () => {
    let answer!: (state: unknown) => void;
    fake.handle("get_network_state", () => new Promise((resolve) => (answer = resolve)));
    openFrame();
    expect(screen.queryByText("Online")).toBeNull();
    expect(screen.queryByText("Offline")).toBeNull();
    await act(async () => answer({ online: false, local: true }));
    expect(screen.getByText("Offline")).toBeTruthy();
    act(() => fake.emit("quill:network-state", { online: true, local: true }));
    expect(screen.getByText("Online")).toBeTruthy();
    expect(screen.queryByText("Offline")).toBeNull();
  });

  it("follows this window's own receives by their events; a receive outranks a share", () => {
    openFrame();
    const { receiveBegan } = useReceiveStatusStore.getState();
    act(() => useTransferStore.setState({ viewState: "SHARING" }));
    expect(screen.getByRole("status").textContent).toBe("Awaiting");
    act(() => receiveBegan("r1"));
    act(() => fake.emit("quill:receive-started", { receiveId: "r1" }));
    expect(screen.getByRole("status").textContent).toBe("Receiving");
    act(() => fake.emit("quill:receive-completed", { receiveId: "r1" }));
    expect(screen.getByRole("status").textContent).toBe("Awaiting");
    act(() => useTransferStore.getState().resetToIdle());
    expect(screen.queryByRole("status")).toBeNull();
    act(() => receiveBegan("r2"));
    act(() => fake.emit("quill:receive-started", { receiveId: "r2" }));
    expect(ctx().active).toBe(true);
    expect(screen.getByTestId("transfer-active-dot")).toBeTruthy();
    // A failed receive sends no event; its flow clears it.
    act(() => useReceiveStatusStore.getState().receiveEnded("r2"));
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByTestId("transfer-active-dot")).toBeNull();
    act(() => receiveBegan("r3"));
    act(() => fake.emit("quill:receive-started", { receiveId: "r3" }));
    act(() => fake.emit("quill:receive-cancelled", { receiveId: "r3" }));
    expect(ctx().active).toBe(false);
  });

  it("a completed send rings only while sounds are on, with the ringtone of that moment", () => {
    const ring = vi.spyOn(sounds, "playRingtone").mockImplementation(() => {});
    openFrame();
    act(() => useAppSettingStore.setState({ transferSounds: false }));
    act(() => fake.emit("quill:transfer-completed"));
    expect(ring).not.toHaveBeenCalled();
    act(() => useAppSettingStore.setState({ transferSounds: true, ringtone: "chime" }));
    act(() => fake.emit("quill:transfer-completed"));
    expect(ring).toHaveBeenCalledExactlyOnceWith("chime");
  });

  it("keeps the shell's close-to-tray flag equal to the setting; a refusal puts the setting back", async () => {
    openFrame();
    await waitFor(() => expect(fake.calls("set_close_to_tray")).toEqual([{ enabled: false }]));
    act(() => useAppSettingStore.getState().setMinimizeToTray(true));
    await waitFor(() => expect(fake.calls("set_close_to_tray").at(-1)).toEqual({ enabled: true }));
    fake.refuse("set_close_to_tray");
    act(() => useAppSettingStore.getState().setMinimizeToTray(false));
    // The shell still hides windows on close: the setting says so again.
    await waitFor(() => expect(useAppSettingStore.getState().minimizeToTray).toBe(true));
    expect(fake.calls("set_close_to_tray")).toEqual([{ enabled: false }, { enabled: true }, { enabled: false }, { enabled: true }]);
    expect(useShellSwitchStore.getState().refused.closeToTray).toBe("Could not turn off close to tray: Command set_close_to_tray not allowed by ACL");
  });

  it("the tray's update request sets the trigger and opens the settings page", async () => {
    const router = openFrame();
    act(() => fake.emit("quill:check-update-request"));
    await waitFor(() => expect(router.state.location.pathname).toBe("/settings"));
    expect(useAppSettingStore.getState().triggerUpdateCheck).toBe(true);
  });
});

describe("start-up update check", () => {
  it("3 s after start, a found update shows the banner and arms the panel's check", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    fake.handle("plugin:updater|check", () => ({ version: "1.1.0", currentVersion: "1.0.2", body: "", date: null }));
    const router = openFrame();
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(fake.calls("plugin:updater|check")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText("QuillFerry v1.1.0 is available!")).toBeTruthy();
    expect(useAppSettingStore.getState().triggerUpdateCheck).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Install Update" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(router.state.location.pathname).toBe("/settings");
    expect(screen.queryByText("QuillFerry v1.1.0 is available!")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Send & Receive/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("QuillFerry v1.1.0 is available!")).toBeTruthy();
  });

  it("a failed check only logs; unmounting first cancels it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    fake.refuse("plugin:updater|check", "error sending request");
    openFrame();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(console.error).toHaveBeenCalledWith("Auto-update check failed silently:", expect.anything());
    expect(screen.queryByText(/is available!/)).toBeNull();

    const checksBefore = fake.calls("plugin:updater|check").length;
    const { unmount } = render(<RouterProvider router={createMemoryRouter([{ path: "/", element: <AppLayout /> }])} />);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(fake.calls("plugin:updater|check")).toHaveLength(checksBefore);
  });
});
