import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import * as nativeUtils from "./nativeUtils";

vi.mock("./bridge", () => import("../test/fakeBridge"));

const refusal = (name: string) => `Command plugin:native-utils|${name} not allowed by ACL`;

beforeEach(() => {
  fake.reset();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("refused by the permission table", () => {
  it.each([
    ["getFcmToken", "get_fcm_token", null, "Failed to get FCM token:"],
    ["setFirebaseUserId", "set_firebase_user_id", undefined, "Failed to set Firebase user ID:"],
    ["checkStoragePermission", "check_storage_permission", true, "Failed to check storage permission:"],
    ["getSafeDownloadDir", "get_safe_download_dir", null, "Failed to get safe download dir:"],
  ] as const)("%s logs the refusal and answers its fallback", async (wrapper, command, fallback, logText) => {
    fake.refuse(`plugin:native-utils|${command}`);
    const call = nativeUtils[wrapper] as (arg?: string) => Promise<unknown>;
    expect(await call("ana")).toBe(fallback);
    expect(console.error).toHaveBeenCalledWith(logText, expect.objectContaining({ message: refusal(command) }));
  });

  it.each([
    ["startForegroundService", "start_foreground_service"],
    ["stopForegroundService", "stop_foreground_service"],
    ["readClipboard", "read_clipboard"],
    ["selectDownloadFolder", "select_download_folder"],
  ] as const)("%s passes the refusal to its caller", async (wrapper, command) => {
    fake.refuse(`plugin:native-utils|${command}`);
    await expect((nativeUtils[wrapper] as () => Promise<unknown>)()).rejects.toThrow(refusal(command));
  });
});

describe("answers", () => {
  it.each([
    [{ token: "abc" }, "abc"],
    [{ token: "" }, null],
    [null, null],
  ])("getFcmToken of %j is %j", async (answer, token) => {
    fake.handle("plugin:native-utils|get_fcm_token", () => answer);
    expect(await nativeUtils.getFcmToken()).toBe(token);
  });

  it("sends only the arguments given", async () => {
    fake.handle("plugin:native-utils|start_foreground_service", () => null);
    await nativeUtils.startForegroundService();
    await nativeUtils.startForegroundService("Receiving");
    expect(fake.calls("plugin:native-utils|start_foreground_service")).toEqual([{}, { title: "Receiving" }]);
  });

  it("reads the clipboard's text or gives an empty one", async () => {
    fake.handle("plugin:native-utils|read_clipboard", () => ({}));
    expect(await nativeUtils.readClipboard()).toBe("");
  });
});
