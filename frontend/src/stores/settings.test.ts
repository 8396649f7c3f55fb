import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const DEFAULTS = {
  minimizeToTray: false,
  startOnBoot: false,
  enableNotifications: true,
  darkMode: false,
  showProgressOnIcon: false,
  downloadsPath: "",
  windowsContextMenu: true,
  deviceName: "",
  autoReceive: false,
  transferSounds: true,
  ringtone: "default",
  triggerUpdateCheck: false,
  enableDropZone: false,
};

/** A fresh window: new modules, the settings file as given. */
async function openWindow(stored?: unknown) {
  vi.resetModules();
  fake.reset();
  const files = installFakeStoreFiles(stored === undefined ? {} : { "settings.json": { app_settings: stored } });
  const settings = await import("./settings");
  await settings.whenSettingsLoaded();
  const data = () => {
    const state = settings.useAppSettingStore.getState();
    return Object.fromEntries(Object.entries(state).filter(([, v]) => typeof v !== "function"));
  };
  return { settings, files, data };
}

const record = (state: object, version = 0) => JSON.stringify({ state, version });

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("settings store", () => {
  it("starts from the defaults when the file holds nothing, and loading writes nothing", async () => {
    const { data } = await openWindow();
    expect(data()).toStrictEqual(DEFAULTS);
    expect(fake.calls("plugin:store|set")).toHaveLength(0);
  });

  it("lays a stored record over the defaults, keeping fields it does not know", async () => {
    const { data } = await openWindow(record({ deviceName: "Ana's laptop", transferSounds: false, futureSetting: 7 }));
    expect(data()).toStrictEqual({ ...DEFAULTS, deviceName: "Ana's laptop", transferSounds: false, futureSetting: 7 });
  });

  it.each([
    ["another version", record({ deviceName: "Old" }, 1)],
    ["no version", JSON.stringify({ state: { deviceName: "Old" } })],
    ["text that is not JSON", "{not json"],
    ["a record without state", JSON.stringify({ version: 0 })],
  ])("ignores %s, keeps the defaults and leaves the file alone", async (_name, stored) => {
    const { data, files } = await openWindow(stored);
    expect(data()).toStrictEqual(DEFAULTS);
    expect(files["settings.json"]?.app_settings).toBe(stored);
    expect(console.error).toHaveBeenCalled();
  });

  it("ends loading with the defaults when the file cannot be opened", async () => {
    vi.resetModules();
    fake.reset();
    fake.refuse("plugin:store|load", "disk on fire");
    const settings = await import("./settings");
    await settings.whenSettingsLoaded();
    expect(settings.useAppSettingStore.getState().enableNotifications).toBe(true);
  });

  it("writes the whole record, compact and in order, then saves", async () => {
    const { settings, files } = await openWindow(record({ ringtone: "echo", extra: "kept" }));
    settings.useAppSettingStore.getState().setEnableDropZone(true);
    await vi.waitFor(() => expect(fake.calls("plugin:store|save")).toHaveLength(1));
    const written = files["settings.json"]?.app_settings as string;
    expect(written).toBe(record({ ...DEFAULTS, ringtone: "echo", enableDropZone: true, extra: "kept" }));
    expect(Object.keys(JSON.parse(written).state)).toEqual([...Object.keys(DEFAULTS), "extra"]);
  });

  it("keeps a change in memory when the write fails, and reports the failure to whoever asks", async () => {
    const { settings } = await openWindow();
    settings.useAppSettingStore.getState().setDeviceName("Den");
    await expect(settings.settingsWritten()).resolves.toBeUndefined();
    const failures: [string, string][] = [
      ["plugin:store|set", "read-only file system"],
      ["plugin:store|save", "No space left on device (os error 28)"],
    ];
    for (const [step, text] of failures) {
      installFakeStoreFiles();
      fake.refuse(step, text);
      settings.useAppSettingStore.getState().setDeviceName("Desk");
      await expect(settings.settingsWritten()).rejects.toThrow(text);
      expect(settings.useAppSettingStore.getState().deviceName).toBe("Desk");
    }
  });

  it.each([
    ["", "My Device"],
    ["Desk", "Desk"],
    ["  ", "  "],
  ])("effective name of %j is %j", async (name, effective) => {
    const { effectiveDeviceName } = await import("./settings");
    expect(effectiveDeviceName(name)).toBe(effective);
  });
});
