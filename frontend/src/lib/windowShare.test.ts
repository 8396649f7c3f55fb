import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeShare, type FakeShare } from "../test/fakeShare";
import { ALREADY_SHARING_TEXT, pathDisplayName, shareItems, shareLabel, SHARE_CHECK_INTERVAL_MS, watchOwnShare } from "./windowShare";

vi.mock("./bridge", () => import("../test/fakeBridge"));

let native: FakeShare;
beforeEach(() => {
  fake.reset();
  native = installFakeShare();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("names of shared items", () => {
  it.each([
    ["C:\\Users\\ana\\Desktop\\photo.jpg", "photo.jpg"],
    ["/home/ana/report.pdf", "report.pdf"],
    ["D:\\mixed/dir\\notes.txt", "notes.txt"],
    ["/home/ana/folder/", "/home/ana/folder/"],
    ["plain", "plain"],
  ])("%s shows as %s", (path, name) => {
    expect(pathDisplayName(path)).toBe(name);
    expect(shareLabel([path])).toBe(name);
  });

  it("several items show as their count", () => {
    expect(shareLabel(["/a", "/b", "/c"])).toBe("3 files");
  });
});

describe("shareItems", () => {
  it("shares one item as it is, under the given device name", async () => {
    const ticket = await shareItems(["/home/ana/a.txt"], "DropZone");
    expect(ticket).toBe(native.running);
    expect(fake.calls("start_sharing")).toEqual([{ path: "/home/ana/a.txt", deviceName: "DropZone" }]);
    expect(fake.calls("bundle_files_for_transfer")).toEqual([]);
  });

  it("bundles several items and shares the bundle folder", async () => {
    await shareItems(["/a", "/b", "/c"], "Ana's laptop");
    expect(fake.calls("bundle_files_for_transfer")).toEqual([{ paths: ["/a", "/b", "/c"] }]);
    expect(native.started).toEqual(["/tmp/.quillferry-bundle-3"]);
  });

  it("copies nothing into a bundle while another share runs", async () => {
    native.startElsewhere("blob-main");
    await expect(shareItems(["/a", "/b"], "x")).rejects.toThrow(ALREADY_SHARING_TEXT);
    expect(fake.calls("bundle_files_for_transfer")).toEqual([]);
  });

  it("passes the native refusal of a single item on", async () => {
    native.startElsewhere("blob-main");
    await expect(shareItems(["/a"], "x")).rejects.toThrow(ALREADY_SHARING_TEXT);
  });
});

describe("watchOwnShare", () => {
  it("reports once when the program answers another ticket or none", async () => {
    vi.useFakeTimers();
    native.startElsewhere("blob-own");
    const ended = vi.fn();
    watchOwnShare("blob-own", ended);
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS * 2);
    expect(ended).not.toHaveBeenCalled();

    native.running = null;
    native.startElsewhere("blob-other");
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS);
    expect(ended).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS * 3);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it("checks at once when the window gains the focus", async () => {
    vi.useFakeTimers();
    const ended = vi.fn();
    watchOwnShare("blob-own", ended);
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it("takes a failed check for unknown, not for ended, and stops when asked", async () => {
    vi.useFakeTimers();
    fake.refuse("get_sharing_status", "lock poisoned");
    const ended = vi.fn();
    const stop = watchOwnShare("blob-own", ended);
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS * 3);
    expect(ended).not.toHaveBeenCalled();

    installFakeShare();
    stop();
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS * 3);
    expect(ended).not.toHaveBeenCalled();
  });
});
