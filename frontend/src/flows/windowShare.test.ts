import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeShare, type FakeShare } from "../test/fakeShare";
import { playFlow } from "../test/playFlow";
import {
  ALREADY_SHARING_TEXT,
  COPY_FAILED_TEXT,
  createOwnShare,
  initialOwnShare,
  ownShareReducer,
  pathDisplayName,
  shareItems,
  shareLabel,
  SHARE_CHECK_INTERVAL_MS,
  watchOwnShare,
  type OwnShareEffect,
  type OwnShareEvent,
  type OwnShareState,
} from "./windowShare";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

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

describe("a window's own share", () => {
  const holding: OwnShareState = { ...initialOwnShare(), ticket: "blob-own" };
  const play = (events: OwnShareEvent[], from: OwnShareState) => playFlow(ownShareReducer, events, from);
  const answers = (effects: OwnShareEffect[]) => effects.filter((effect) => effect.type === "answer");
  const asked = (effects: OwnShareEffect[]) => effects.map((effect) => effect.type).filter((type) => !["update", "stopTimer", "answer"].includes(type));

  it.each<{ name: string; from: OwnShareState; events: OwnShareEvent[]; ticket: string | null; asked: string[]; answered: unknown[] }>([
    {
      name: "shares, watches and tells the window",
      from: initialOwnShare(),
      events: [
        { type: "shareRequested", request: 1, paths: ["/a"] },
        { type: "shareAnswered", ticket: "blob-new", paths: ["/a"] },
      ],
      ticket: "blob-new",
      asked: ["shareItems", "watch", "started"],
      answered: ["blob-new"],
    },
    {
      name: "a second request while one is starting is answered null at once",
      from: initialOwnShare(),
      events: [
        { type: "shareRequested", request: 1, paths: ["/a"] },
        { type: "shareRequested", request: 2, paths: ["/b"] },
      ],
      ticket: null,
      asked: ["shareItems"],
      answered: [null],
    },
    { name: "nothing to share", from: initialOwnShare(), events: [{ type: "shareRequested", request: 1, paths: [] }], ticket: null, asked: [], answered: [null] },
    { name: "a share already held", from: holding, events: [{ type: "shareRequested", request: 1, paths: ["/a"] }], ticket: "blob-own", asked: [], answered: [null] },
    {
      name: "a refused share shows why",
      from: initialOwnShare(),
      events: [
        { type: "shareRequested", request: 1, paths: ["/a"] },
        { type: "shareFailed", error: ALREADY_SHARING_TEXT },
      ],
      ticket: null,
      asked: ["shareItems", "log"],
      answered: [null],
    },
    {
      name: "stops its own share by its ticket",
      from: holding,
      events: [
        { type: "stopRequested", request: 1 },
        { type: "stopAnswered", request: 1, ticket: "blob-own" },
      ],
      ticket: null,
      asked: ["stopShare", "unwatch", "cleared"],
      answered: [true],
    },
    {
      name: "a second stop while one runs",
      from: holding,
      events: [
        { type: "stopRequested", request: 1 },
        { type: "stopRequested", request: 2 },
      ],
      ticket: "blob-own",
      asked: ["stopShare"],
      answered: [false],
    },
    { name: "a stop with no share held", from: initialOwnShare(), events: [{ type: "stopRequested", request: 1 }], ticket: null, asked: [], answered: [true] },
    {
      name: "a refused stop keeps the share",
      from: holding,
      events: [
        { type: "stopRequested", request: 1 },
        { type: "stopFailed", request: 1, error: "busy" },
      ],
      ticket: "blob-own",
      asked: ["stopShare", "log"],
      answered: [false],
    },
    { name: "ended elsewhere", from: holding, events: [{ type: "ended", ticket: "blob-own" }], ticket: null, asked: ["unwatch", "cleared"], answered: [] },
    { name: "an end reported for an older share", from: holding, events: [{ type: "ended", ticket: "blob-old" }], ticket: "blob-own", asked: [], answered: [] },
  ])("$name", ({ from, events, ticket, asked: wanted, answered }) => {
    const { state, effects } = play(events, from);
    expect(state.ticket).toBe(ticket);
    expect(asked(effects)).toEqual(wanted);
    expect(answers(effects).map((effect) => effect.value)).toEqual(answered);
  });

  it.each([
    { name: "shown errors stay until the next action", errorMs: undefined, timer: false },
    { name: "shown errors go after their time", errorMs: 4000, timer: true },
  ])("$name", ({ errorMs, timer }) => {
    const { effects } = play([{ type: "copied", ok: false }], { ...holding, errorMs });
    expect(effects).toContainEqual({ type: "update", patch: { error: COPY_FAILED_TEXT } });
    expect(effects.some((effect) => effect.type === "startTimer" && effect.timer === "error")).toBe(timer);
  });

  it("answers each call by its own request, whatever order the answers come in", async () => {
    const hold = native.holdNextStart();
    const share = createOwnShare({ deviceName: () => "x", update: () => {} });
    const first = share.share(["/a"]);
    expect(await share.share(["/b"])).toBeNull();
    hold.release();
    const ticket = await first;
    expect(ticket).not.toBeNull();
    expect(ticket).toBe(native.running);
    expect(await share.stop()).toBe(true);
    expect(native.running).toBeNull();
    share.dispose();
  });
});
