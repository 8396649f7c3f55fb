import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { useHistoryStore } from "../../stores/history";
import { OFFER_ANSWER_TIMEOUT_MS, readOfferProgress, startOffer, type OfferUpdate } from "./offer";
import { makeItem } from "./text";
import type { NearbyPeer } from "./types";

vi.mock("../bridge", () => import("../../test/fakeBridge"));

const peer: NearbyPeer = { id: "p1", name: "Ann's laptop", os: "linux", ip: "10.0.0.2", port: 4100, lastSeen: 0 };
let posted: { url: string; body: unknown }[];
let fetchAnswer: () => Promise<Response>;

beforeEach(() => {
  fake.reset();
  useHistoryStore.setState({ records: [] });
  posted = [];
  fetchAnswer = async () => new Response("OK");
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      posted.push({ url, body: JSON.parse(init.body as string) });
      return fetchAnswer();
    }),
  );
  fake.handle("bundle_files_for_transfer", () => "/tmp/.quillferry-bundle-1");
  fake.handle("start_sharing", ({ path }) => `blob-${String(path)}`);
  fake.handle("get_file_size", () => 1234);
  fake.handle("get_local_server_port", () => 4200);
  fake.handle("stop_sharing", () => null);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function offer(paths = ["/home/me/a.txt"], timeout?: number) {
  const updates: OfferUpdate[] = [];
  const handle = startOffer({
    peer,
    items: paths.map((p) => makeItem(p, "file")),
    deviceName: "Me",
    recordElapsed: true,
    addRecord: (record) => useHistoryStore.getState().addRecord(record),
    onUpdate: (u) => updates.push(u),
    answerTimeoutMs: timeout,
  });
  return { handle, updates };
}

/** Lets the offer run up to its wait for an outcome. */
const settle = () => vi.waitFor(() => expect(posted.length).toBeGreaterThan(0));

describe("an offer to a nearby device", () => {
  it("shares, posts the ticket and records a completed send", async () => {
    const { handle, updates } = offer();
    await settle();
    expect(fake.calls("start_sharing")).toEqual([{ path: "/home/me/a.txt", deviceName: "Me" }]);
    expect(posted).toEqual([
      {
        url: "http://10.0.0.2:4100/receive",
        body: { ticket: "blob-/home/me/a.txt", senderName: "Me", senderPort: 4200, fileName: "a.txt", fileSize: 1234 },
      },
    ]);
    const own = { ticket: "blob-/home/me/a.txt" };
    fake.emit("quill:transfer-started", own);
    fake.emit("quill:transfer-progress", "500:1000:2048000");
    fake.emit("quill:transfer-progress", "7:8");
    fake.emit("quill:transfer-completed", own);
    expect(await handle.outcome).toEqual({ kind: "done", name: "a.txt", size: 1234 });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blob-/home/me/a.txt" }]);
    expect(updates).toEqual([
      { phase: "preparing", percent: 0, speed: 0, transferStarted: false },
      { phase: "sending" },
      { transferStarted: true },
      { percent: 50, speed: 2048 },
    ]);
    const [record] = useHistoryStore.getState().records;
    expect(record).toMatchObject({ direction: "sent", status: "completed", fileName: "a.txt", fileSize: 1234 });
  });

  it("bundles several items and offers the bundle under their count", async () => {
    const { handle } = offer(["/a.txt", "/b"]);
    await settle();
    expect(fake.calls("bundle_files_for_transfer")).toEqual([{ paths: ["/a.txt", "/b"] }]);
    expect(fake.calls("start_sharing")[0]).toEqual({ path: "/tmp/.quillferry-bundle-1", deviceName: "Me" });
    expect(posted[0]!.body).toMatchObject({ fileName: "2 items" });
    fake.emit("quill:transfer-completed", { ticket: "blob-/tmp/.quillferry-bundle-1" });
    expect(await handle.outcome).toMatchObject({ kind: "done", name: "2 items" });
  });

  it("ends on a decline from its own device only", async () => {
    const { handle } = offer();
    await settle();
    fake.emit("nearby:transfer-declined", { declinedBy: "Bob", senderIp: "10.0.0.9" });
    fake.emit("nearby:transfer-declined", { declinedBy: "Bob", senderIp: "" });
    fake.emit("nearby:transfer-declined", { declinedBy: "", senderIp: "10.0.0.2" });
    expect(await handle.outcome).toEqual({ kind: "declined", by: "Ann's laptop" });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blob-/home/me/a.txt" }]);
    expect(useHistoryStore.getState().records).toEqual([]);
  });

  it("follows its own share only, also while its items are still being bundled", async () => {
    let bundled!: (path: string) => void;
    fake.handle("bundle_files_for_transfer", () => new Promise<string>((resolve) => (bundled = resolve)));
    const { handle, updates } = offer(["/a.txt", "/b.txt"]);
    let outcome: unknown = null;
    void handle.outcome.then((value) => (outcome = value));
    // A Send-page share runs and finishes meanwhile; events that name no share count for none.
    const foreign = () => {
      const other = { ticket: "blob-send-page" };
      fake.emit("quill:transfer-started", other);
      fake.emit("quill:transfer-progress", "5:10:0");
      fake.emit("quill:transfer-completed", other);
      fake.emit("quill:transfer-failed", other);
      fake.emit("quill:transfer-completed", null);
      fake.emit("quill:transfer-failed", {});
    };
    await vi.waitFor(() => expect(fake.calls("bundle_files_for_transfer")).toHaveLength(1));
    foreign();
    bundled("/tmp/.quillferry-bundle-1");
    await settle();
    foreign();
    expect(outcome).toBeNull();
    expect(fake.calls("stop_sharing")).toEqual([]);
    expect(updates).toEqual([{ phase: "preparing", percent: 0, speed: 0, transferStarted: false }, { phase: "sending" }]);

    const own = { ticket: "blob-/tmp/.quillferry-bundle-1" };
    fake.emit("quill:transfer-started", own);
    fake.emit("quill:transfer-progress", "5:10:0");
    fake.emit("quill:transfer-completed", own);
    expect(await handle.outcome).toEqual({ kind: "done", name: "2 items", size: 1234 });
    expect(updates.slice(2)).toEqual([{ transferStarted: true }, { percent: 50, speed: 0 }]);
    expect(useHistoryStore.getState().records).toHaveLength(1);
  });

  it("fails when the share fails, and stops it", async () => {
    const { handle } = offer();
    await settle();
    fake.emit("quill:transfer-failed", { ticket: "blob-/home/me/a.txt" });
    expect(await handle.outcome).toEqual({ kind: "failed", text: "Transfer failed" });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blob-/home/me/a.txt" }]);
  });

  it("fails when the device does not take the offer, and stops its share", async () => {
    fetchAnswer = async () => new Response("no", { status: 403 });
    const { handle } = offer();
    expect(await handle.outcome).toEqual({ kind: "failed", text: "Error: The device refused the request (HTTP 403)" });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blob-/home/me/a.txt" }]);
  });

  it("leaves a share it did not start alone", async () => {
    fake.refuse("start_sharing", "Already sharing a file. Please stop current share first.");
    const { handle } = offer();
    expect(await handle.outcome).toEqual({ kind: "failed", text: "Already sharing a file. Please stop current share first." });
    expect(fake.calls("stop_sharing")).toEqual([]);
    expect(posted).toEqual([]);
  });

  it("withdraws an offer nobody answers, unless the download has begun", async () => {
    vi.useFakeTimers();
    const first = offer(["/a"], 1000);
    await vi.waitFor(() => expect(posted).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(1000);
    expect(await first.handle.outcome).toEqual({ kind: "timeout" });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blob-/a" }]);

    const second = offer(["/b"], 1000);
    await vi.waitFor(() => expect(posted).toHaveLength(2));
    fake.emit("quill:transfer-started", { ticket: "blob-/b" });
    await vi.advanceTimersByTimeAsync(OFFER_ANSWER_TIMEOUT_MS);
    fake.emit("quill:transfer-completed", { ticket: "blob-/b" });
    expect(await second.handle.outcome).toMatchObject({ kind: "done" });
  });

  it("cancelled while its share starts, stops that share once it exists", async () => {
    let release!: (ticket: string) => void;
    fake.handle("start_sharing", () => new Promise<string>((resolve) => (release = resolve)));
    const { handle } = offer();
    await vi.waitFor(() => expect(fake.calls("start_sharing")).toHaveLength(1));
    handle.cancel();
    expect(await handle.outcome).toEqual({ kind: "cancelled" });
    release("blob-late");
    await vi.waitFor(() => expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blob-late" }]));
    expect(posted).toEqual([]);
  });

  it("after a cancel, later outcome events change nothing", async () => {
    const { handle, updates } = offer();
    await settle();
    handle.cancel();
    const count = updates.length;
    fake.emit("quill:transfer-progress", "1:2:3");
    fake.emit("quill:transfer-completed");
    expect(await handle.outcome).toEqual({ kind: "cancelled" });
    expect(updates).toHaveLength(count);
    expect(useHistoryStore.getState().records).toEqual([]);
  });
});

describe("offer progress", () => {
  it.each([
    ["250:1000:0", { percent: 25, speed: 0 }],
    ["2000:1000:1000", { percent: 100, speed: 1 }],
    ["5:0:0", { percent: 0, speed: 0 }],
    ["1:2", null],
    ["a:b:c", null],
    [42, null],
  ])("%j", (payload, progress) => expect(readOfferProgress(payload)).toEqual(progress));
});
