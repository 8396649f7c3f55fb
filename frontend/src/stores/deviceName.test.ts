import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

async function startWindow(storedName: string | undefined, username: string | Error) {
  vi.resetModules();
  fake.reset();
  const files = installFakeStoreFiles(
    storedName === undefined ? {} : { "settings.json": { app_settings: JSON.stringify({ state: { deviceName: storedName }, version: 0 }) } },
  );
  fake.handle("get_os_username", () => {
    if (username instanceof Error) throw username.message;
    return username;
  });
  const { initDeviceName } = await import("./deviceName");
  const { useAppSettingStore } = await import("./settings");
  return { initDeviceName, useAppSettingStore, files };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("initDeviceName", () => {
  it.each([
    ["no stored name", undefined, "ana", "ana"],
    ["a blank name", "   ", "ana", "ana"],
    ["a stored name", "Studio PC", "ana", "Studio PC"],
    ["an empty user name", "", "", ""],
    ["a failing lookup", "", new Error("no user"), ""],
    ["a user name longer than 32 characters", "", "a".repeat(40), "a".repeat(40)],
    ["a user name with blanks around it", "", " ana ", " ana "],
  ])("%s", async (_name, stored, username, expected) => {
    const { initDeviceName, useAppSettingStore } = await startWindow(stored, username);
    await initDeviceName();
    expect(useAppSettingStore.getState().deviceName).toBe(expected);
  });

  it("waits for the settings file, so a stored name is never overwritten", async () => {
    vi.resetModules();
    fake.reset();
    installFakeStoreFiles({ "settings.json": { app_settings: JSON.stringify({ state: { deviceName: "Studio PC" }, version: 0 }) } });
    let releaseGet: () => void = () => {};
    const gate = new Promise<void>((resolve) => (releaseGet = resolve));
    const realGet = fake.handler("plugin:store|get");
    fake.handle("plugin:store|get", async (args) => {
      await gate;
      return realGet(args);
    });
    fake.handle("get_os_username", () => "ana");
    const { initDeviceName } = await import("./deviceName");
    const { useAppSettingStore } = await import("./settings");
    const done = initDeviceName();
    await new Promise((r) => setTimeout(r, 10));
    expect(useAppSettingStore.getState().deviceName).toBe("");
    releaseGet();
    await done;
    expect(useAppSettingStore.getState().deviceName).toBe("Studio PC");
    expect(fake.calls("plugin:store|set")).toHaveLength(0);
  });
});
