import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeShare, type FakeShare } from "../../test/fakeShare";
import { ALREADY_SHARING_TEXT, SHARE_CHECK_INTERVAL_MS } from "../../flows/windowShare";
import {
  connectDropZone,
  CONTACTS_KEY,
  CONTACTS_REFRESH_MS,
  createDropZoneStore,
  DROP_ERROR_MS,
  readDropZoneProgress,
  readStoredContacts,
  type DropZoneStore,
} from "./dropZoneStore";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

let native: FakeShare;
let store: DropZoneStore;
let disconnect: () => void;
const state = () => store.getState();
const drop = (...paths: string[]) => fake.emit("quill://drag-drop", { type: "drop", paths, position: { x: 1, y: 1 } });
const settle = () => vi.advanceTimersByTimeAsync(0);
/** The sizes the page gave its window, in order. */
const sizes = () => fake.calls("plugin:window|set_size").map(({ width, height }) => `${width}x${height}`);

beforeEach(async () => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake.reset();
  native = installFakeShare();
  fake.handle("plugin:window|set_size", () => null);
  fake.handle("plugin:window|set_resizable", () => null);
  store = createDropZoneStore();
  disconnect = connectDropZone(store);
  await settle();
});
afterEach(() => {
  disconnect();
  store.dispose();
  vi.useRealTimers();
});

describe("sharing what is dropped or picked", () => {
  it.each([
    [["C:\\Users\\ana\\Desktop\\photo.jpg"], "photo.jpg", "C:\\Users\\ana\\Desktop\\photo.jpg"],
    [["/a/x", "/a/y", "/a/z"], "3 files", "/tmp/.quillferry-bundle-3"],
  ])("%j shares as %s", async (paths, label, sharedPath) => {
    drop(...paths);
    expect(state().processing).toBe(true);
    await settle();
    expect(state()).toMatchObject({ ticket: native.running, shareLabel: label, processing: false, sending: false, sent: false, progress: null });
    expect(fake.calls("start_sharing")).toEqual([{ path: sharedPath, deviceName: "DropZone" }]);
  });

  it("starts at 80 x 80, grows to a resizable bar once sharing, and shrinks back after the stop", async () => {
    expect(sizes()).toEqual(["80x80"]);
    drop("/a");
    await settle();
    expect(fake.invokedNames().slice(-2)).toEqual(["plugin:window|set_resizable", "plugin:window|set_size"]);
    expect(sizes()).toEqual(["80x80", "480x68"]);
    state().toggleContactList();
    await settle();
    state().toggleContactList();
    await settle();
    expect(sizes()).toEqual(["80x80", "480x68", "480x200", "480x68"]);
    await state().closeOrStop();
    await settle();
    expect(sizes()).toEqual(["80x80", "480x68", "480x200", "480x68", "80x80"]);
  });

  it("still changes its view when the window refuses to be resized", async () => {
    fake.refuse("plugin:window|set_size");
    fake.refuse("plugin:window|set_resizable");
    drop("/a");
    await settle();
    expect(state().ticket).toBe(native.running);
  });

  it("ignores a second drop while the first is handled", async () => {
    const hold = native.holdNextStart();
    drop("/a");
    await settle();
    drop("/b", "/c");
    hold.release();
    await settle();
    expect(native.started).toEqual(["/a"]);
    expect(state().shareLabel).toBe("a");
  });

  it("keeps the shown share when a drop arrives on the bar", async () => {
    drop("/a");
    await settle();
    const shown = { ticket: state().ticket, shareLabel: state().shareLabel };
    drop("/b");
    await settle();
    expect(state()).toMatchObject(shown);
    expect(fake.calls("start_sharing")).toHaveLength(1);
  });

  it("shows a refused drop on the circle for a while and stays a circle", async () => {
    native.startElsewhere("blob-main");
    drop("/a", "/b");
    await settle();
    expect(state()).toMatchObject({ ticket: null, error: ALREADY_SHARING_TEXT });
    expect(sizes()).toEqual(["80x80"]);
    await vi.advanceTimersByTimeAsync(DROP_ERROR_MS);
    expect(state().error).toBeNull();
  });

  it.each([
    ["several files", ["/a", "/b"], ["/tmp/.quillferry-bundle-2"]],
    ["one file", ["/a"], ["/a"]],
    ["a cancelled dialog", null, []],
  ])("the pick button shares %s", async (_name, answer, started) => {
    fake.handle("plugin:dialog|open", () => answer);
    await state().pickFiles();
    expect(fake.calls("plugin:dialog|open")).toEqual([{ directory: false, multiple: true }]);
    expect(native.started).toEqual(started);
  });
});

describe("transfer events", () => {
  const progress = (payload: unknown) => fake.emit("quill:transfer-progress", payload);

  it.each([
    ["500:1000:12345", 50],
    ["500:0:0", 0],
    ["1500:1000:0", 100],
    ["250:1000", 25],
  ])("progress %s reads %d %%", (payload, percentage) => {
    expect(readDropZoneProgress(payload)?.percentage).toBe(percentage);
  });

  it("follow this window's share: sending, progress, sent, and sending again for the next receiver", async () => {
    drop("/a");
    await settle();
    const own = { ticket: native.running };
    fake.emit("quill:transfer-started", own);
    expect(state()).toMatchObject({ sending: true, sent: false, progress: { percentage: 0 } });
    progress("500:1000:7");
    expect(state().progress).toEqual({ percentage: 50, bytesTransferred: 500, totalBytes: 1000 });
    progress("garbage");
    progress(42);
    expect(state().progress?.percentage).toBe(50);
    // Another share's completion is not this one's.
    fake.emit("quill:transfer-completed", { ticket: "blob-elsewhere" });
    expect(state()).toMatchObject({ sending: true, sent: false });
    fake.emit("quill:transfer-completed", own);
    expect(state()).toMatchObject({ sending: false, sent: true, progress: { percentage: 100 } });
    fake.emit("quill:transfer-started", own);
    expect(state()).toMatchObject({ sending: true, sent: false });
  });

  it("a failed download goes back to waiting for a receiver", async () => {
    drop("/a");
    await settle();
    progress("10:1000:1");
    fake.emit("quill:transfer-failed", { ticket: "blob-elsewhere" });
    expect(state().progress?.percentage).toBe(1);
    fake.emit("quill:transfer-failed", { ticket: native.running });
    expect(state()).toMatchObject({ sending: false, sent: false, progress: null, ticket: native.running });
  });

  it("of a share this window does not hold change nothing", () => {
    fake.emit("quill:transfer-started", { ticket: "blob-elsewhere" });
    progress("1:2:3");
    fake.emit("quill:transfer-completed", { ticket: "blob-elsewhere" });
    expect(state()).toMatchObject({ sending: false, sent: false, progress: null });
  });
});

describe("stopping", () => {
  beforeEach(async () => {
    drop("/a");
    await settle();
  });

  it("the close button folds an open contact list first, then stops this share by its ticket", async () => {
    const ticket = state().ticket;
    state().toggleContactList();
    await state().closeOrStop();
    expect(state()).toMatchObject({ contactListOpen: false, ticket });
    expect(fake.calls("stop_sharing")).toEqual([]);
    fake.emit("quill:transfer-started", { ticket });
    await state().closeOrStop();
    expect(fake.calls("stop_sharing")).toEqual([{ ticket }]);
    expect(state()).toMatchObject({ ticket: null, shareLabel: null, sending: false, sent: false, progress: null, sentTo: [] });
    expect(native.running).toBeNull();
  });

  it("a failed stop keeps the bar and says why", async () => {
    fake.refuse("stop_sharing", "router did not shut down");
    await state().closeOrStop();
    expect(state()).toMatchObject({ ticket: native.running, stopping: false, error: "router did not shut down" });
    expect(sizes().at(-1)).toBe("480x68");
  });

  it("a share ended from another window shrinks the bar back to the circle", async () => {
    native.running = null;
    native.startElsewhere("blob-send-page");
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS);
    expect(state()).toMatchObject({ ticket: null, shareLabel: null });
    expect(sizes().at(-1)).toBe("80x80");
    // The other window's transfer is not shown as this one's.
    fake.emit("quill:transfer-started", { ticket: "blob-send-page" });
    expect(state().sending).toBe(false);
    expect(native.running).toBe("blob-send-page");
  });
});

describe("contacts", () => {
  const contacts = [
    { deviceId: "d1", deviceName: "Office PC" },
    { deviceId: "d2", deviceName: "Laptop" },
  ];

  it.each([
    ["missing", null, []],
    ["not JSON", "{oops", []],
    ["not a list", JSON.stringify({ deviceId: "d1" }), []],
    ["a list", JSON.stringify(contacts), contacts],
  ])("read as stored when %s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(CONTACTS_KEY, stored);
    expect(readStoredContacts()).toEqual(expected);
  });

  it("are read again every 3 s and on a storage signal from another window", async () => {
    expect(state().contacts).toEqual([]);
    localStorage.setItem(CONTACTS_KEY, JSON.stringify(contacts));
    window.dispatchEvent(new StorageEvent("storage", { key: CONTACTS_KEY }));
    expect(state().contacts).toEqual(contacts);
    localStorage.setItem(CONTACTS_KEY, JSON.stringify(contacts.slice(0, 1)));
    await vi.advanceTimersByTimeAsync(CONTACTS_REFRESH_MS);
    expect(state().contacts).toEqual(contacts.slice(0, 1));
  });

  it("a ticket sent to a contact's inbox marks it and folds the list", async () => {
    drop("/a");
    await settle();
    state().toggleContactList();
    state().markSentTo("d1");
    state().markSentTo("d1");
    expect(state()).toMatchObject({ sentTo: ["d1"], contactListOpen: false });
  });

  it("the list does not open without a share", () => {
    state().toggleContactList();
    expect(state().contactListOpen).toBe(false);
  });
});
