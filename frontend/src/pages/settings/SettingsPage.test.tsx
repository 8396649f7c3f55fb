import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { useAppSettingStore, whenSettingsLoaded } from "../../stores/settings";
import { resetShellSwitches } from "../../stores/shellSwitches";
import { DropZoneSync } from "../../app/DropZoneSync";
import { SettingsPage } from "./SettingsPage";
import { UpdaterPanel } from "./UpdaterPanel";
import type { UpdaterServices } from "./updateController";

vi.mock("../../lib/bridge", async () => {
  const bridge = await import("../../test/fakeBridge");
  (await import("../../test/fakeStoreFile")).installFakeStoreFiles();
  return bridge;
});

beforeEach(async () => {
  fake.reset();
  installFakeStoreFiles();
  fake.handle("set_close_to_tray", () => null);
  fake.handle("toggle_dropzone", () => null);
  fake.handle("plugin:path|resolve_directory", () => "/home/ann/Downloads");
  await whenSettingsLoaded();
  useAppSettingStore.setState({
    deviceName: "Studio",
    downloadsPath: "",
    transferSounds: false,
    ringtone: "echo",
    startOnBoot: false,
    triggerUpdateCheck: false,
    minimizeToTray: false,
    enableDropZone: false,
  });
  resetShellSwitches();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("settings page", () => {
  it("saves a trimmed device name, then waits for a new one", async () => {
    render(<SettingsPage />);
    const field = screen.getByLabelText("Device name") as HTMLInputElement;
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(field.value).toBe("Studio");
    expect(field.maxLength).toBe(32);
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  Laptop  " } });
    fireEvent.click(save);
    expect(useAppSettingStore.getState().deviceName).toBe("Laptop");
    expect(await screen.findByRole("button", { name: "✓ Saved" })).toBeTruthy();
    // The field follows the stored name.
    act(() => useAppSettingStore.getState().setDeviceName("Desk"));
    expect(field.value).toBe("Desk");
    fireEvent.change(field, { target: { value: "Den" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(useAppSettingStore.getState().deviceName).toBe("Den");
  });

  it("says \"✓ Saved\" only once the settings file has been saved", async () => {
    let saved!: () => void;
    fake.handle("plugin:store|save", () => new Promise<null>((resolve) => (saved = () => resolve(null))));
    render(<SettingsPage />);
    fireEvent.change(screen.getByLabelText("Device name"), { target: { value: "Laptop" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(fake.calls("plugin:store|save")).toHaveLength(1));
    expect(screen.queryByRole("button", { name: "✓ Saved" })).toBeNull();
    act(() => saved());
    expect(await screen.findByRole("button", { name: "✓ Saved" })).toBeTruthy();
  });

  it.each([
    ["the file cannot be opened", "plugin:store|load", "Permission denied (os error 13)"],
    ["the key cannot be written", "plugin:store|set", "store is read-only"],
    ["the file cannot be saved", "plugin:store|save", "No space left on device (os error 28)"],
  ])("a device name that could not be saved says so when %s, and can be saved again", async (_case, step, reason) => {
    const { forgetSettingsFile } = await import("../../lib/settingsFile");
    forgetSettingsFile();
    const works = fake.handler(step);
    fake.refuse(step, reason);
    render(<SettingsPage />);
    fireEvent.change(screen.getByLabelText("Device name"), { target: { value: "Laptop" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect((await screen.findByRole("alert")).textContent).toBe(`Could not save device name: ${reason}`);
    expect(screen.queryByRole("button", { name: "✓ Saved" })).toBeNull();
    // The name serves this window meanwhile; the button offers the save again.
    expect(useAppSettingStore.getState().deviceName).toBe("Laptop");
    fake.handle(step, works);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByRole("button", { name: "✓ Saved" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the system Downloads folder until one is chosen", async () => {
    fake.handle("plugin:dialog|open", () => "D:/Incoming/Files");
    render(<SettingsPage />);
    await screen.findByText("ann/Downloads");
    fireEvent.click(screen.getByText("Change"));
    await screen.findByText("Incoming/Files");
    expect(useAppSettingStore.getState().downloadsPath).toBe("D:/Incoming/Files");
  });

  it("shows the ringtone only while transfer sounds are on", () => {
    render(<SettingsPage />);
    expect(screen.queryByLabelText("Ringtone")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Transfer sounds" }));
    expect((screen.getByLabelText("Ringtone") as HTMLSelectElement).value).toBe("echo");
  });

  it("a refused start-at-login keeps the switch and explains; the next try clears the line", async () => {
    fake.refuse("set_start_on_boot", "Access is denied. (os error 5)");
    render(<SettingsPage />);
    const toggle = screen.getByRole("switch", { name: "Launch on system startup" });
    fireEvent.click(toggle);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not update startup setting: Access is denied. (os error 5)");
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    fake.handle("set_start_on_boot", () => null);
    fireEvent.click(toggle);
    await waitFor(() => expect(useAppSettingStore.getState().startOnBoot).toBe(true));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(fake.calls("set_start_on_boot")).toEqual([{ enabled: true }, { enabled: true }]);
  });

  it("the close-to-tray card drives the shell's flag", async () => {
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("switch", { name: "Close to tray" }));
    await waitFor(() => expect(fake.calls("set_close_to_tray").at(-1)).toEqual({ enabled: true }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["Close to tray", "set_close_to_tray", "minimizeToTray", "close to tray"],
    ["Enable Floating DropZone", "toggle_dropzone", "enableDropZone", "the floating drop zone"],
  ] as const)("a refused %s switch returns to what the shell does and says so", async (label, command, setting, named) => {
    fake.refuse(command);
    render(
      <>
        <DropZoneSync />
        <SettingsPage />
      </>,
    );
    const toggle = screen.getByRole("switch", { name: label });
    fireEvent.click(toggle);
    const turnOn = command === "toggle_dropzone" ? `Could not show ${named}` : `Could not turn on ${named}`;
    expect((await screen.findByRole("alert")).textContent).toBe(`${turnOn}: Command ${command} not allowed by ACL`);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(useAppSettingStore.getState()[setting]).toBe(false);
    expect(fake.calls(command)).toContainEqual(command === "toggle_dropzone" ? { show: true } : { enabled: true });
    // The next flip clears the line and is tried again.
    fake.handle(command, () => null);
    fireEvent.click(toggle);
    expect(screen.queryByRole("alert")).toBeNull();
    await waitFor(() => expect(fake.calls(command).at(-1)).toEqual(command === "toggle_dropzone" ? { show: true } : { enabled: true }));
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("update panel", () => {
  const services = (check: UpdaterServices["check"]): UpdaterServices => ({ check, downloadAndInstall: vi.fn(async () => {}), relaunch: vi.fn(async () => {}) });

  it("a raised trigger starts one check and is consumed", async () => {
    const check = vi.fn(async () => ({ version: "1.1.0", currentVersion: "1.0.2", body: "Faster sends", date: null }));
    useAppSettingStore.setState({ triggerUpdateCheck: true });
    render(<UpdaterPanel services={services(check)} />);
    expect(await screen.findByText("Update v1.1.0 Available!")).toBeTruthy();
    expect(screen.getByText("Faster sends")).toBeTruthy();
    expect(useAppSettingStore.getState().triggerUpdateCheck).toBe(false);
    // Raised again while shown (the tray asked once more): checks again.
    act(() => useAppSettingStore.getState().setTriggerUpdateCheck(true));
    await waitFor(() => expect(check).toHaveBeenCalledTimes(2));
  });

  it("a failed check says so, with the reason or a fallback", async () => {
    const check = vi.fn().mockRejectedValueOnce(new Error("Update feed answered with status code 404")).mockRejectedValueOnce(new Error(""));
    render(<UpdaterPanel services={services(check)} />);
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    expect(await screen.findByText("Update check failed")).toBeTruthy();
    expect(screen.getByText("Update feed answered with status code 404")).toBeTruthy();
    expect(screen.queryByText("You are up to date!")).toBeNull();
    fireEvent.click(screen.getByText("Dismiss"));
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    expect(await screen.findByText("Could not connect to update server")).toBeTruthy();
  });
});
