import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { sendSystemNotification } from "./notifications";
import { useAppSettingStore } from "./settings";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const message = { title: "Download complete", body: "report.pdf" };

function shell(granted: boolean, answer = "denied") {
  fake.reset();
  installFakeStoreFiles();
  fake.handle("plugin:notification|is_permission_granted", () => granted);
  fake.handle("plugin:notification|request_permission", () => answer);
  fake.handle("plugin:notification|notify", () => null);
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  useAppSettingStore.setState({ enableNotifications: true });
});

describe("sendSystemNotification", () => {
  it("shows the notification when the permission is granted, names from peers made visible", async () => {
    shell(true);
    expect(await sendSystemNotification({ title: "Pat\u202E wants to send a file", body: "Report\u202Ecod.exe" })).toBe(true);
    expect(fake.calls("plugin:notification|notify")).toEqual([{ title: "Pat\\u{202E} wants to send a file", body: "Report\\u{202E}cod.exe" }]);
    expect(fake.calls("plugin:notification|request_permission")).toHaveLength(0);
  });

  it("asks for the permission and shows the notification once it is granted", async () => {
    shell(false, "granted");
    expect(await sendSystemNotification(message)).toBe(true);
    expect(fake.calls("plugin:notification|notify")).toHaveLength(1);
  });

  it("asks again on every call while the permission is refused, and shows nothing", async () => {
    shell(false, "denied");
    expect(await sendSystemNotification(message)).toBe(false);
    expect(await sendSystemNotification(message)).toBe(false);
    expect(fake.calls("plugin:notification|request_permission")).toHaveLength(2);
    expect(fake.calls("plugin:notification|notify")).toHaveLength(0);
  });

  it("neither asks nor shows while notifications are switched off", async () => {
    shell(true);
    useAppSettingStore.setState({ enableNotifications: false });
    expect(await sendSystemNotification(message)).toBe(false);
    expect(fake.invokedNames().filter((name) => name.startsWith("plugin:notification"))).toEqual([]);
  });

  it("logs a failure and answers no", async () => {
    shell(true);
    fake.refuse("plugin:notification|notify");
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await sendSystemNotification(message)).toBe(false);
    expect(log).toHaveBeenCalledWith("Failed to send system notification:", expect.anything());
  });
});
