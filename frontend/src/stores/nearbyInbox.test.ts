import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { useHistoryStore } from "./history";
import { previewErrorMessage, receiveErrorMessage } from "../lib/receiver";
import { MAX_WAITING, PLACE_LIFETIME_MS, RECEIVE_FAILED_TEXT, useNearbyInboxStore } from "./nearbyInbox";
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
  fake.handle("check_ticket", () => true);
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
  const kinded = (kind: string, message = `${kind} happened`) => JSON.stringify({ kind, message });
  const receiveId = () => String(fake.calls("receive_file").at(-1)!.receiveId);

  it("on Accept receives what the ticket itself describes, follows its own receive only, and records that", async () => {
    store().offerArrived(offer(1));
    const accepted = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    // A second offer arriving meanwhile waits; the dialog keeps its own.
    store().offerArrived(offer(2));
    expect(dialog().preview).toEqual({ fileName: "real.bin", size: 999 });
    expect(fake.calls("fetch_ticket_metadata")).toEqual([{ ticket: "blob-1" }]);
    expect(fake.calls("receive_file")).toEqual([{ ticket: "blob-1", outputPath: "/home/me/Downloads", receiveId: expect.any(String) }]);
    const id = receiveId();
    fake.emit("quill:receive-started", { receiveId: id });
    fake.emit("quill:receive-started", { receiveId: "other" });
    fake.emit("quill:receive-progress", { receiveId: "other", progress: "900:999:9000" });
    fake.emit("quill:receive-completed", { receiveId: "other" });
    expect(dialog()).toMatchObject({ percent: 0, receiving: true, done: false });
    fake.emit("quill:receive-progress", { receiveId: id, progress: "333:999:5000" });
    expect(dialog()).toMatchObject({ percent: expect.closeTo(33.33, 1), speed: 5 });
    fake.emit("quill:receive-file-names", { receiveId: id, names: JSON.stringify(["real.bin"]) });
    receive!.resolve();
    await accepted;
    expect(dialog()).toMatchObject({ done: true, savedTo: "Downloads" });
    expect(useHistoryStore.getState().records).toEqual([
      expect.objectContaining({ direction: "received", status: "completed", fileName: "real.bin", fileSize: 999, savePath: "/home/me/Downloads" }),
    ]);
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
    expect(useHistoryStore.getState().records[0]).toMatchObject({ fileName: "Downloaded File", fileSize: 0 });
  });

  it.each([
    // Cancelled elsewhere: the dialog returns to the offer.
    [kinded("cancelled"), null, false, ["cancelled"]],
    [kinded("sender-unreachable"), receiveErrorMessage("sender-unreachable", "/home/me/Downloads"), true, []],
    [kinded("disk-full"), receiveErrorMessage("disk-full", "/home/me/Downloads"), true, []],
    // The text is never read: only the kind decides.
    ["Failed to receive file: target already exists; cancelled", receiveErrorMessage("other", "/home/me/Downloads"), true, []],
  ])("a receive failing with %s", async (failure, error, accepted, recorded) => {
    store().offerArrived(offer(1));
    const accepting = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    receive!.reject(failure);
    await accepting;
    expect(dialog()).toMatchObject({ error, accepted, receiving: false });
    expect(useHistoryStore.getState().records.map((r) => r.status)).toEqual(recorded);
  });

  it("fails without receiving when the ticket cannot be read, or is password-protected", async () => {
    fake.refuse("fetch_ticket_metadata", kinded("sender-unreachable"));
    store().offerArrived(offer(1));
    await store().accept();
    expect(dialog().error).toBe(previewErrorMessage("sender-unreachable"));
    store().closeRequest();

    store().offerArrived(offer(2, { ticket: "blob-2::pw:abc" }));
    await store().accept();
    expect(dialog().error).toBe(RECEIVE_FAILED_TEXT);
    expect(fake.calls("fetch_ticket_metadata")).toHaveLength(1);
    expect(fake.calls("receive_file")).toEqual([]);
  });

  it("declines to the offer's sender and closes once the sender was told", async () => {
    fake.handle("nearby_inbox_done", () => null);
    useAppSettingStore.setState({ deviceName: "Desk" });
    store().offerArrived(offer(1, { inboxId: 7 }));
    await store().decline();
    expect(posted).toEqual([{ url: "http://10.0.0.1:4001/declined", body: { declinedBy: "Desk" } }]);
    expect(store().requests).toEqual([]);
    expect(fake.calls("nearby_inbox_done")).toEqual([{ inboxId: 7, declinedSender: "10.0.0.1" }]);
  });

  it.each([
    ["a sender that is gone", () => Promise.reject(new TypeError("Load failed")), {}, "Decline not delivered. Sender 1 could not be reached."],
    ["a busy sender", () => Promise.resolve(new Response(null, { status: 429 })), {}, "Decline not delivered. The device is busy and refused the request (HTTP 429). Try again later."],
    ["a sender without a port", () => Promise.resolve(new Response("OK")), { senderPort: 0 }, "Decline not delivered. Sender 1 could not be reached."],
  ])("shows a decline that did not reach %s, keeps the offer, and tries again or closes", async (_name, answer, extra, message) => {
    fake.handle("nearby_inbox_done", () => null);
    vi.stubGlobal("fetch", vi.fn(answer));
    store().offerArrived(offer(1, { inboxId: 7, ...extra }));
    store().offerArrived(offer(1, { ticket: "blob-1b", senderIp: "10.0.0.1", inboxId: 8 }));
    await store().decline();
    expect(store().requests.map((r) => r.ticket)).toEqual(["blob-1", "blob-1b"]);
    expect(dialog()).toMatchObject({ declining: false, declineError: message, accepted: false });
    expect(fake.calls("nearby_inbox_done")).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Failed to send decline notification", expect.anything());
    // Still not delivered when tried again; it stays past its place's lifetime too.
    await store().decline();
    expect(dialog().declineError).toBe(message);
    store().expire(Date.now() + 10 * PLACE_LIFETIME_MS);
    expect(store().requests.map((r) => r.ticket)).toEqual(["blob-1"]);
    expect(fake.calls("nearby_inbox_done")).toEqual([{ inboxId: 8 }]);
    // Closing gives up telling the sender; the offer goes as declined.
    store().closeRequest();
    expect(store().requests).toEqual([]);
    expect(fake.calls("nearby_inbox_done")).toEqual([{ inboxId: 8 }, { inboxId: 7, declinedSender: "10.0.0.1" }]);
  });

  it("closes after a decline tried again reaches the sender", async () => {
    fake.handle("nearby_inbox_done", () => null);
    const fetch = vi.fn((): Promise<Response> => Promise.reject(new TypeError("Load failed")));
    vi.stubGlobal("fetch", fetch);
    store().offerArrived(offer(1, { inboxId: 7 }));
    await store().decline();
    expect(dialog().declineError).not.toBeNull();
    fetch.mockImplementation(() => Promise.resolve(new Response("OK")));
    await store().decline();
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(store().requests).toEqual([]);
    expect(fake.calls("nearby_inbox_done")).toEqual([{ inboxId: 7, declinedSender: "10.0.0.1" }]);
  });

  it("cancels its own receive by its id, whatever else runs, and closes", async () => {
    store().offerArrived(offer(1));
    const accepting = store().accept();
    await vi.waitFor(() => expect(receive).not.toBeNull());
    const id = receiveId();
    fake.emit("quill:receive-started", { receiveId: id });
    fake.emit("quill:receive-started", { receiveId: "newer" });
    expect(dialog().cancellable).toBe(true);
    store().cancelTransfer();
    await accepting;
    expect(fake.calls("cancel_receive")).toEqual([{ receiveId: id }]);
    expect(store().requests).toEqual([]);
    expect(useHistoryStore.getState().records.map((r) => r.status)).toEqual(["cancelled"]);
  });
});
