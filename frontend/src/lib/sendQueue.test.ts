import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { SenderController } from "../flows/sender";
import {
  addQueueItem,
  clearDoneItems,
  parseQueue,
  QUEUE_ADVANCE_DELAY_MS,
  QUEUE_STORAGE_KEY,
  queueReaction,
  removeQueueItem,
  type QueueItem,
  type SenderSnapshot,
} from "./sendQueue";
import { attachQueueRunner } from "../flows/sendQueueRunner";
import type { TransferMetadata } from "./completion";
import { useSendQueueStore } from "../stores/sendQueue";
import { useTransferStore } from "../stores/transfer";

vi.mock("./bridge", () => import("../test/fakeBridge"));

const item = (id: string, status: QueueItem["status"]): QueueItem => ({ id, path: `/a/${id}`, name: id, status });
const done: TransferMetadata = { fileName: "a", fileSize: 1, duration: 1, startTime: 0, endTime: 1, pathType: "file" };
const cancelled: TransferMetadata = { ...done, fileSize: 0, wasStopped: true };
const snap = (viewState: SenderSnapshot["viewState"], transferMetadata: TransferMetadata | null = null): SenderSnapshot => ({ viewState, transferMetadata });

describe("queue list", () => {
  it("gives items added in the same millisecond different ids, so removing one keeps the other", () => {
    let items = addQueueItem([], "C:\\Data\\photos", 1000);
    items = addQueueItem(items, "/a/b.txt", 1000);
    items = addQueueItem(items, "/a/c.txt", 1000);
    expect(items.map((i) => i.id)).toEqual(["q-1000", "q-1000-2", "q-1000-3"]);
    expect(items[0]).toEqual({ id: "q-1000", path: "C:\\Data\\photos", name: "photos", status: "queued" });
    expect(removeQueueItem(items, "q-1000").map((i) => i.name)).toEqual(["b.txt", "c.txt"]);
  });

  it("never removes the active item; clear done keeps everything else", () => {
    const items = [item("a", "active"), item("b", "done"), item("c", "failed"), item("d", "queued")];
    expect(removeQueueItem(items, "a")).toEqual(items);
    expect(clearDoneItems(items).map((i) => i.id)).toEqual(["a", "c", "d"]);
  });

  it.each([
    [null, []],
    ["not json", []],
    ['{"id":"q-1"}', []],
    ['[{"id":"q-1","path":"/a","name":"a","status":"queued"},{"id":2},{"id":"q-3","path":"/c","name":"c","status":"weird"}]', [item("q-1", "queued")]],
    // An item that was being sent when the page went away is sent again later.
    ['[{"id":"q-1","path":"/a","name":"a","status":"active"}]', [item("q-1", "queued")]],
  ])("reads %s", (text, expected) => {
    const wanted = expected.map((i) => ({ ...i, path: "/a", name: "a" }));
    expect(parseQueue(text)).toEqual(wanted);
  });
});

describe("queueReaction", () => {
  it.each([
    ["a delivery marks the item done", snap("TRANSPORTING"), snap("SUCCESS", done), { settle: "completed", advance: false }],
    ["a stopped or failed transport queues it again", snap("TRANSPORTING"), snap("SUCCESS", cancelled), { settle: "interrupted", advance: false }],
    ["a stop while waiting queues it again", snap("SHARING"), snap("IDLE"), { settle: "interrupted", advance: false }],
    ["leaving a delivery's completion screen moves on", snap("SUCCESS", done), snap("IDLE"), { settle: null, advance: true }],
    ["leaving a cancelled completion screen does not", snap("SUCCESS", cancelled), snap("IDLE"), { settle: null, advance: false }],
    ["waiting begins", snap("IDLE"), snap("SHARING"), { settle: null, advance: false }],
    ["a receiver connects", snap("SHARING"), snap("TRANSPORTING"), { settle: null, advance: false }],
    ["nothing changes", snap("IDLE"), snap("IDLE"), { settle: null, advance: false }],
  ])("%s", (_what, previous, next, reaction) => expect(queueReaction(previous, next)).toEqual(reaction));
});

describe("queue runner", () => {
  let nativeShare: string | null;
  let controller: SenderController;
  let detach: () => void;
  const initial = useTransferStore.getState();
  const statuses = () => useSendQueueStore.getState().items.map((i) => i.status);
  const transfer = () => useTransferStore.getState();

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.reset();
    installFakeStoreFiles();
    nativeShare = null;
    fake.handle("start_sharing", ({ path }) => {
      if (String(path).includes("missing")) throw "Failed to start sharing: path does not exist";
      nativeShare = `blob-${String(path)}`;
      return nativeShare;
    });
    fake.handle("stop_sharing", () => ((nativeShare = null), null));
    fake.handle("get_sharing_status", () => nativeShare);
    fake.handle("check_path_type", () => "file");
    fake.handle("get_file_size", () => 1);
    useTransferStore.setState(initial, true);
    sessionStorage.clear();
    useSendQueueStore.getState().reload();
    controller = new SenderController();
    const detachSender = controller.attach();
    const detachQueue = attachQueueRunner(controller, () => "");
    detach = () => {
      detachQueue();
      detachSender();
    };
  });

  afterEach(() => {
    detach();
    vi.useRealTimers();
  });

  async function deliver() {
    fake.emit("quill:transfer-started", { ticket: nativeShare });
    await vi.advanceTimersByTimeAsync(0);
    fake.emit("quill:transfer-completed", { ticket: nativeShare });
    await vi.advanceTimersByTimeAsync(20);
  }

  it("sends the next item only after the user leaves a delivered share, and marks it done only when delivered", async () => {
    useSendQueueStore.getState().add("/a/next.pdf");
    await controller.handleFileSelect("/a/first.pdf", "file");
    await controller.startSharing();
    await deliver();
    await vi.advanceTimersByTimeAsync(QUEUE_ADVANCE_DELAY_MS * 2);
    expect(statuses()).toEqual(["queued"]); // still on the completion screen

    await controller.stopSharing(); // "New Transfer"
    await vi.advanceTimersByTimeAsync(QUEUE_ADVANCE_DELAY_MS);
    expect(statuses()).toEqual(["active"]);
    expect(transfer()).toMatchObject({ viewState: "SHARING", selectedPath: "/a/next.pdf", pathType: "file" });

    await deliver();
    expect(statuses()).toEqual(["done"]);
    expect(JSON.parse(sessionStorage.getItem(QUEUE_STORAGE_KEY)!)).toMatchObject([{ status: "done" }]);
  });

  it("never starts over a new selection", async () => {
    useSendQueueStore.getState().add("/a/next.pdf");
    await controller.handleFileSelect("/a/first.pdf", "file");
    await controller.startSharing();
    await deliver();
    await controller.stopSharing();
    await controller.handleFileSelect("/a/mine.pdf", "file");
    await vi.advanceTimersByTimeAsync(QUEUE_ADVANCE_DELAY_MS * 2);
    expect(statuses()).toEqual(["queued"]);
    expect(transfer()).toMatchObject({ viewState: "IDLE", selectedPath: "/a/mine.pdf" });
  });

  it("nothing starts when the page only shows a selection over a waiting queue", async () => {
    useSendQueueStore.getState().add("/a/next.pdf");
    await controller.handleFileSelect("/a/first.pdf", "file");
    await vi.advanceTimersByTimeAsync(QUEUE_ADVANCE_DELAY_MS * 2);
    expect(statuses()).toEqual(["queued"]);
    expect(fake.calls("start_sharing")).toEqual([]);
  });

  it("a stopped item goes back to the queue; one whose start fails is marked failed", async () => {
    useSendQueueStore.getState().add("/a/next.pdf");
    useSendQueueStore.getState().add("/a/missing.pdf");
    await controller.handleFileSelect("/a/first.pdf", "file");
    await controller.startSharing();
    await deliver();
    await controller.stopSharing();
    await vi.advanceTimersByTimeAsync(QUEUE_ADVANCE_DELAY_MS);
    expect(statuses()).toEqual(["active", "queued"]);

    await controller.stopSharing(); // stopped while waiting for its receiver
    expect(statuses()).toEqual(["queued", "queued"]);

    useSendQueueStore.getState().remove(useSendQueueStore.getState().items[0]!.id);
    await controller.handleFileSelect("/a/again.pdf", "file");
    await controller.startSharing();
    await deliver();
    await controller.stopSharing();
    await vi.advanceTimersByTimeAsync(QUEUE_ADVANCE_DELAY_MS);
    expect(statuses()).toEqual(["failed"]);
    expect(transfer().alertDialog.isOpen).toBe(true);
  });
});
