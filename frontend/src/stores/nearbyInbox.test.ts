import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { useHistoryStore } from "./history";
import { ALREADY_EXISTS_TEXT, MAX_WAITING, PLACE_LIFETIME_MS, RECEIVE_FAILED_TEXT, useNearbyInboxStore } from "./nearbyInbox";
import { useAppSettingStore } from "./settings";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const offer = (n: number, extra: Record<string, unknown> = {}) => ({
  ticket: `blob-${n}`,
  senderName: `Sender ${n}`,
  senderIp: `10.0.0.${n}`,
  senderPort: 4000 + n,
  fileName: "claimed.txt",
  fileSize: 10,
  ...extra,
});

let posted: { url: string; body: unknown }[];
let receive: { resolve: () => void; reject: (text: string) => void } | null;

beforeEach(() => {
  fake.reset();
  installFakeStoreFiles();
  vi.spyOn(console, "error").mockImplementation(() => {});
  useNearbyInboxStore.setState({ requests: [], clips: [], dialog: useNearbyInboxStore.getInitialState().dialog });
  useHistoryStore.setState({ records: [] });
  useAppSettingStore.setState({ downloadsPath: "", deviceName: "", enableNotifications: false });
  posted = [];
  receive = null;
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      posted.push({ url, body: JSON.parse(init.body as string) });
      return new Response("OK");
    }),
  );
  fake.handle("fetch_ticket_metadata", () => ({ file_name: "real.bin", size: 999 }));
  fake.handle("plugin:path|resolve_directory", () => "/home/me/Downloads");
  fake.handle(
    "receive_file",
    () =>
      new Promise<null>((resolve, reject) => {
        receive = { resolve: () => resolve(null), reject };
      }),
  );
  fake.handle("cancel_receive", () => null);
});

afterEach(() => vi.unstubAllGlobals());

const store = () => useNearbyInboxStore.getState();
const dialog = () => store().dialog;

const released = () => fake.calls("nearby_inbox_done").map((args) => args.inboxId);

describe("arrivals", () => {
  beforeEach(() => {
    fake.handle("nearby_inbox_done", () => null);
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it("never replaces the offer on screen; later ones wait, and a full queue drops and gives the place back", () => {
    for (let n = 1; n <= MAX_WAITING + 3; n++) store().offerArrived(offer(n, { inboxId: 100 + n }));
    const kept = Array.from({ length: MAX_WAITING + 1 }, (_, i) => `blob-${i + 1}`);
    expect(store().requests.map((r) => r.ticket)).toEqual(kept);
    expect(released()).toEqual([100 + MAX_WAITING + 2, 100 + MAX_WAITING + 3]);
    expect(store().offerArrived(offer(2, { senderIp: "10.9.9.9" }))).toBe(false);
    store().closeRequest();
    return vi.waitFor(() => {
      expect(store().requests[0]!.ticket).toBe("blob-2");
      // The declined offer's place is given back, as declined: its sender is kept quiet a while.
      expect(fake.calls("nearby_inbox_done")).toContainEqual({ inboxId: 101, declinedSender: "10.0.0.1" });
    });
  });

  it("offers and texts nobody answers go with their places; an offer being received and the text on screen stay", async () => {
    const now = vi.spyOn(Date, "now").mockReturnValue(1_000);
    store().offerArrived(offer(1, { inboxId: 1 }));
    store().offerArrived(offer(2, { inboxId: 2 }));
    store().clipArrived({ text: "a", senderName: "A", senderIp: "10.0.0.1", inboxId: 3 });
    store().clipArrived({ text: "b", senderName: "B", senderIp: "10.0.0.2", inboxId: 4 });
    now.mockReturnValue(1_000 + PLACE_LIFETIME_MS / 2);
    store().offerArrived(offer(3, { inboxId: 5 }));
    store().expire(1_000 + PLACE_LIFETIME_MS - 1);
    expect(store().requests).toHaveLength(3);
    store().expire(1_000 + PLACE_LIFETIME_MS);
    expect(store().requests.map((r) => r.ticket)).toEqual(["blob-3"]);
    expect(store().clips.map((c) => c.text)).toEqual(["a"]);
    expect(released()).toEqual([1, 2, 4]);
    const accepted = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    store().expire(1_000 + 10 * PLACE_LIFETIME_MS);
    expect(store().requests.map((r) => r.ticket)).toEqual(["blob-3"]);
    expect(dialog().receiving).toBe(true);
    receive!.resolve();
    await accepted;
    now.mockRestore();
  });

  it("four fake offers flooding, then a real one from a new device: the real one waits its turn and is shown", async () => {
    // The fakes come from four addresses and offer again and again.
    for (let round = 0; round < 20; round++) {
      for (let n = 1; n <= 4; n++) store().offerArrived(offer(n, { ticket: `fake-${n}-${round}`, inboxId: round * 10 + n }));
    }
    expect(store().offerArrived(offer(9, { ticket: "real", senderName: "Real phone" }))).toBe(true);
    // One waiting per sender: the shown fake, each fake's latest, and the real one.
    expect(store().requests.map((r) => r.ticket)).toEqual(["fake-1-0", "fake-2-19", "fake-3-19", "fake-4-19", "fake-1-19", "real"]);
    // The fakes are declined one after the other; declining fake 1 takes its
    // later offer away too; the real one comes up.
    await store().decline();
    expect(store().requests.map((r) => r.ticket)).toEqual(["fake-2-19", "fake-3-19", "fake-4-19", "real"]);
    for (let i = 0; i < 3; i++) {
      await store().decline();
    }
    expect(store().requests[0]!.ticket).toBe("real");
    expect(store().requests[0]!.senderName).toBe("Real phone");
  });

  it("queues texts the same way", () => {
    for (let n = 1; n <= MAX_WAITING + 2; n++) store().clipArrived({ text: `t${n}`, senderName: "A", senderIp: `10.0.0.${n}`, inboxId: n });
    expect(store().clips).toHaveLength(MAX_WAITING + 1);
    // A sender's newer text replaces its own waiting one.
    store().clipArrived({ text: "t2 again", senderName: "A", senderIp: "10.0.0.2", inboxId: 50 });
    expect(store().clips.map((c) => c.text).slice(0, 3)).toEqual(["t1", "t2 again", "t3"]);
    store().dismissClip();
    expect(store().clips[0]!.text).toBe("t2 again");
    expect(released()).toEqual([MAX_WAITING + 2, 2, 1]);
  });
});

describe("the request dialog", () => {
  it("on Accept receives what the ticket itself describes, and records that", async () => {
    store().offerArrived(offer(1));
    const accepted = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    // A second offer arriving meanwhile waits; the dialog keeps its own.
    store().offerArrived(offer(2));
    expect(dialog().preview).toEqual({ fileName: "real.bin", size: 999 });
    expect(fake.calls("fetch_ticket_metadata")).toEqual([{ ticket: "blob-1" }]);
    expect(fake.calls("receive_file")).toEqual([{ ticket: "blob-1", outputPath: "/home/me/Downloads", receiveId: expect.any(String) }]);
    fake.emit("quill:receive-progress", "333:999:5000");
    expect(dialog()).toMatchObject({ percent: expect.closeTo(33.33, 1), speed: 5 });
    receive!.resolve();
    await accepted;
    expect(dialog()).toMatchObject({ done: true, savedTo: "Downloads" });
    expect(useHistoryStore.getState().records[0]).toMatchObject({
      direction: "received",
      fileName: "real.bin",
      fileSize: 999,
      savePath: "/home/me/Downloads",
    });
    store().closeRequest();
    expect(store().requests[0]!.ticket).toBe("blob-2");
    expect(dialog().accepted).toBe(false);
  });

  it("saves into the chosen folder and names it", async () => {
    useAppSettingStore.setState({ downloadsPath: "  /data/inbox/ " });
    fake.handle("fetch_ticket_metadata", () => ({ file_name: "", size: 0 }));
    fake.handle("receive_file", () => null);
    store().offerArrived(offer(1));
    await store().accept();
    expect(fake.calls("receive_file")[0]).toEqual({ ticket: "blob-1", outputPath: "/data/inbox/", receiveId: expect.any(String) });
    expect(dialog().savedTo).toBe("inbox");
    expect(useHistoryStore.getState().records[0]).toMatchObject({ fileName: "File from nearby", fileSize: 0 });
  });

  it.each([
    ["Task error: receive cancelled", null, false],
    ["Failed to receive file: target already exists", ALREADY_EXISTS_TEXT, true],
    ["Failed to receive file: Connection failed: timeout", RECEIVE_FAILED_TEXT, true],
  ])("a receive failing with %j", async (text, error, accepted) => {
    store().offerArrived(offer(1));
    const accepting = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    receive!.reject(text);
    await accepting;
    expect(dialog()).toMatchObject({ error, accepted, receiving: false });
    expect(useHistoryStore.getState().records).toEqual([]);
  });

  it("fails without receiving when the ticket cannot be read, or is password-protected", async () => {
    fake.refuse("fetch_ticket_metadata", "Failed to fetch metadata: gone");
    store().offerArrived(offer(1));
    await store().accept();
    expect(dialog().error).toBe(RECEIVE_FAILED_TEXT);
    store().closeRequest();

    store().offerArrived(offer(2, { ticket: "blob-2::pw:abc" }));
    await store().accept();
    expect(dialog().error).toBe(RECEIVE_FAILED_TEXT);
    expect(fake.calls("fetch_ticket_metadata")).toHaveLength(1);
    expect(fake.calls("receive_file")).toEqual([]);
  });

  it("declines to the offer's sender and closes, even when the sender is gone", async () => {
    useAppSettingStore.setState({ deviceName: "Desk" });
    store().offerArrived(offer(1));
    store().offerArrived(offer(2, { senderPort: 0 }));
    await store().decline();
    expect(posted).toEqual([{ url: "http://10.0.0.1:4001/declined", body: { declinedBy: "Desk" } }]);
    await store().decline();
    expect(store().requests).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Failed to send decline notification", expect.anything());
  });

  it("cancels only its own receive, and only while it is the newest", async () => {
    store().offerArrived(offer(1));
    void store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    store().receiveStarted(); // its own
    expect(dialog().cancellable).toBe(true);
    store().receiveStarted(); // someone else's, newer
    expect(dialog().cancellable).toBe(false);
    store().cancelTransfer();
    expect(fake.calls("cancel_receive")).toEqual([]);
    expect(store().requests).toEqual([]);

    receive = null;
    store().offerArrived(offer(2));
    void store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    store().receiveStarted();
    store().cancelTransfer();
    expect(fake.calls("cancel_receive")).toHaveLength(1);
    expect(store().requests).toEqual([]);
  });

  it("returns to the offer when its receive is cancelled elsewhere", async () => {
    store().offerArrived(offer(1));
    const accepting = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    receive!.reject("Task error: cancelled");
    await accepting;
    expect(dialog()).toMatchObject({ accepted: false, error: null });
    expect(store().requests[0]!.ticket).toBe("blob-1");
  });
});
