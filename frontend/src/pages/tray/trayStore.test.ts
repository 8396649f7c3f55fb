import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeShare, type FakeShare } from "../../test/fakeShare";
import { ALREADY_SHARING_TEXT, COPIED_MS, COPY_FAILED_TEXT, SHARE_CHECK_INTERVAL_MS } from "../../flows/windowShare";
import { useAppSettingStore } from "../../stores/settings";
import { RefusedError } from "../../lib/nearby/http";
import { BROADCAST_SHOWN_MS, connectTray, createTrayStore, PEER_SCAN_INTERVAL_MS, type TrayNearbyOffer, type TrayStore } from "./trayStore";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const PEERS = [
  { id: "p1", name: "Desk", os: "linux", ip: "192.168.1.20", port: 53111, lastSeen: 0 },
  { id: "p2", name: "Phone", os: "android", ip: "192.168.1.21", port: 53112, lastSeen: 0 },
];

let native: FakeShare;
let store: TrayStore;
let disconnect: () => void;
const state = () => store.getState();
const drop = (...paths: string[]) => fake.emit("quill://drag-drop", { type: "drop", paths, position: { x: 1, y: 1 } });
const settle = () => vi.advanceTimersByTimeAsync(0);

function setClipboard(writeText: (text: string) => Promise<void>) {
  Object.defineProperty(navigator, "clipboard", { value: { writeText: vi.fn(writeText) }, configurable: true });
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake.reset();
  native = installFakeShare();
  fake.handle("scan_nearby_peers", () => PEERS);
  fake.handle("close_tray_popup", () => null);
  useAppSettingStore.setState({ deviceName: "" });
  store = createTrayStore();
  disconnect = connectTray(store);
  await settle();
});
afterEach(() => {
  disconnect();
  store.dispose();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("dropping on the Transfer tab", () => {
  it("shares one file under the device name and shows its ticket", async () => {
    useAppSettingStore.setState({ deviceName: "Ana's laptop" });
    drop("/home/ana/report.pdf");
    expect(state().processing).toBe(true);
    await settle();
    expect(state()).toMatchObject({ processing: false, ticket: native.running, error: null });
    expect(fake.calls("start_sharing")).toEqual([{ path: "/home/ana/report.pdf", deviceName: "Ana's laptop" }]);
  });

  it("uses \"My Device\" when no device name is set", async () => {
    drop("/a");
    await settle();
    expect(fake.calls("start_sharing")[0]).toMatchObject({ deviceName: "My Device" });
  });

  it("bundles several files, and ignores a second drop while the first is handled", async () => {
    const hold = native.holdNextStart();
    drop("/a", "/b", "/c");
    await settle();
    drop("/d");
    hold.release();
    await settle();
    expect(native.started).toEqual(["/tmp/.quillferry-bundle-3"]);
    expect(fake.calls("start_sharing")).toHaveLength(1);
    expect(state().ticket).toBe(native.running);
  });

  it.each([
    ["no paths", () => drop()],
    ["another tab", () => (state().setTab("clipboard"), drop("/a"))],
  ])("takes nothing from a drop with %s", async (_name, act) => {
    act();
    await settle();
    expect(fake.calls("start_sharing")).toEqual([]);
    expect(state().processing).toBe(false);
  });

  it("follows hover and leave only on the Transfer tab", () => {
    fake.emit("quill://drag-drop", { type: "enter", paths: ["/a"], position: { x: 0, y: 0 } });
    expect(state().dragOver).toBe(true);
    fake.emit("quill://drag-drop", { type: "leave" });
    expect(state().dragOver).toBe(false);
    state().setTab("nearby");
    fake.emit("quill://drag-drop", { type: "over", position: { x: 0, y: 0 } });
    expect(state().dragOver).toBe(false);
  });

  it("shows why a refused drop failed and keeps the drop area", async () => {
    native.startElsewhere("blob-main");
    drop("/a");
    await settle();
    expect(state()).toMatchObject({ ticket: null, processing: false, error: ALREADY_SHARING_TEXT });
    // The next attempt starts clean.
    native.running = null;
    drop("/a");
    await settle();
    expect(state()).toMatchObject({ ticket: native.running, error: null });
  });

  it("keeps the shown ticket when another drop arrives", async () => {
    drop("/a");
    await settle();
    const ticket = state().ticket;
    drop("/b", "/c");
    await settle();
    expect(state().ticket).toBe(ticket);
    expect(fake.calls("bundle_files_for_transfer")).toEqual([]);
  });
});

describe("the shown ticket", () => {
  beforeEach(async () => {
    drop("/a");
    await settle();
  });

  it("is copied, and the check mark goes after 2 s", async () => {
    setClipboard(() => Promise.resolve());
    await state().copyTicket();
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith(native.running);
    expect(state().copied).toBe(true);
    await vi.advanceTimersByTimeAsync(COPIED_MS);
    expect(state().copied).toBe(false);
  });

  it("says so when the clipboard refuses, instead of showing a check mark", async () => {
    setClipboard(() => Promise.reject(new Error("denied")));
    await state().copyTicket();
    expect(state()).toMatchObject({ copied: false, error: COPY_FAILED_TEXT });
  });

  it("\"Send another file\" stops this window's share by its ticket", async () => {
    const ticket = state().ticket;
    await state().sendAnother();
    expect(fake.calls("stop_sharing")).toEqual([{ ticket }]);
    expect(state().ticket).toBeNull();
    expect(native.running).toBeNull();
  });

  it("stays, with the reason, when the share could not be stopped", async () => {
    fake.refuse("stop_sharing", "router did not shut down");
    await state().sendAnother();
    expect(state()).toMatchObject({ ticket: native.running, stopping: false, error: "router did not shut down" });
  });

  it("clears when the share ended elsewhere, and a late stop leaves the newer share alone", async () => {
    const own = state().ticket;
    // The main window stopped "the" share and started its own.
    native.running = null;
    native.startElsewhere("blob-main");
    await state().sendAnother();
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: own }]);
    expect(native.running).toBe("blob-main");
    expect(state().ticket).toBeNull();
  });

  it("goes away within one check once the share was stopped elsewhere", async () => {
    native.running = null;
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS);
    expect(state().ticket).toBeNull();
    drop("/b");
    await settle();
    expect(state().ticket).toBe(native.running);
  });

  it("stays while the popup is closed, and closing does not stop the share", async () => {
    const ticket = state().ticket;
    await state().close();
    fake.refuse("close_tray_popup");
    await state().close();
    expect(fake.calls("close_tray_popup")).toHaveLength(2);
    expect(fake.calls("stop_sharing")).toEqual([]);
    expect(state().ticket).toBe(ticket);
  });
});

describe("a share started from another tab", () => {
  it("becomes this window's share, shown and stoppable on the Transfer tab", async () => {
    state().setTab("nearby");
    const ticket = await state().startShare("/home/ana/photo.jpg");
    expect(ticket).toBe(native.running);
    expect(state()).toMatchObject({ tab: "transfer", ticket });
    await state().sendAnother();
    expect(native.running).toBeNull();
  });

  it("answers null and stays on its tab when the start is refused", async () => {
    native.startElsewhere("blob-main");
    state().setTab("nearby");
    expect(await state().startShare("/a")).toBeNull();
    expect(state().tab).toBe("nearby");
  });
});

describe("nearby devices", () => {
  it("are scanned at once, and again while a tab that lists them is open", async () => {
    expect(state().peers).toEqual(PEERS);
    expect(fake.calls("scan_nearby_peers")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(PEER_SCAN_INTERVAL_MS * 2);
    expect(fake.calls("scan_nearby_peers")).toHaveLength(1);
    state().setTab("nearby");
    await settle();
    expect(fake.calls("scan_nearby_peers")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(PEER_SCAN_INTERVAL_MS);
    expect(fake.calls("scan_nearby_peers")).toHaveLength(3);
    state().setTab("transfer");
    await vi.advanceTimersByTimeAsync(PEER_SCAN_INTERVAL_MS * 2);
    expect(fake.calls("scan_nearby_peers")).toHaveLength(3);
  });

  it("leave out an entry that cannot be addressed", async () => {
    fake.handle("scan_nearby_peers", () => [...PEERS, { ...PEERS[0], id: "p3", ip: "" }, { ...PEERS[1], id: "p4", port: 0 }]);
    await state().refreshPeers();
    expect(state().peers).toEqual(PEERS);
  });

  it("keep the last list when a scan fails", async () => {
    fake.refuse("scan_nearby_peers", "no presence");
    await state().refreshPeers();
    expect(state().peers).toEqual(PEERS);
  });
});

describe("Broadcast Text", () => {
  const ok = (_url: string, _init: RequestInit) => Promise.resolve(new Response(null, { status: 200 }));

  it("posts the text as typed to every device, then empties the field after 2 s", async () => {
    const fetch = vi.fn(ok);
    vi.stubGlobal("fetch", fetch);
    useAppSettingStore.setState({ deviceName: "Ana" });
    state().setBroadcastText("  hello ");
    await state().broadcastToNearby();
    expect(fetch.mock.calls.map(([url]) => url)).toEqual(["http://192.168.1.20:53111/clip", "http://192.168.1.21:53112/clip"]);
    expect(JSON.parse(fetch.mock.calls[0]![1]!.body as string)).toEqual({ text: "  hello ", senderName: "Ana" });
    expect(state().broadcast).toBe("sent");
    await vi.advanceTimersByTimeAsync(BROADCAST_SHOWN_MS);
    expect(state()).toMatchObject({ broadcast: "idle", broadcastText: "" });
  });

  it.each([
    ["a blank text", "   ", PEERS],
    ["no devices", "hello", []],
  ])("sends nothing with %s", async (_name, text, peers) => {
    const fetch = vi.fn(ok);
    vi.stubGlobal("fetch", fetch);
    store.setState({ peers });
    state().setBroadcastText(text);
    await state().broadcastToNearby();
    expect(fetch).not.toHaveBeenCalled();
    expect(state().broadcast).toBe("idle");
  });

  it.each([
    ["every device got it", [], "sent", []],
    ["one device did not", [".21:"], "failed", ["Phone"]],
    ["no device did", [".20:", ".21:"], "failed", ["Desk", "Phone"]],
  ])("claims \"Sent\" only when %s, and keeps the others", async (_name, failing, outcome, missed) => {
    // One failure is an unreachable device, another a refusal.
    const fetch = vi.fn((url: string) =>
      !failing.some((part) => url.includes(part))
        ? Promise.resolve(new Response(null, { status: 200 }))
        : url.includes(".20:")
          ? Promise.reject(new TypeError("Load failed"))
          : Promise.resolve(new Response(null, { status: 500 })),
    );
    vi.stubGlobal("fetch", fetch);
    state().setBroadcastText("hello");
    const sending = state().broadcastToNearby();
    expect(state().broadcast).toBe("sending");
    await sending;
    expect(state()).toMatchObject({ broadcast: outcome, broadcastText: "hello" });
    expect(state().broadcastMissed.map((peer) => peer.name)).toEqual(missed);
  });

  it("tries again only the devices it did not reach, and a changed text goes to every device", async () => {
    const fetch = vi.fn((url: string) =>
      url.includes(".21:") ? Promise.reject(new TypeError("Load failed")) : Promise.resolve(new Response(null, { status: 200 })),
    );
    vi.stubGlobal("fetch", fetch);
    state().setBroadcastText("hello");
    await state().broadcastToNearby();
    expect(state().broadcastMissed).toEqual([PEERS[1]]);

    fetch.mockImplementation(() => Promise.resolve(new Response(null, { status: 200 })));
    await state().broadcastToNearby();
    expect(fetch.mock.calls.slice(2).map(([url]) => url)).toEqual(["http://192.168.1.21:53112/clip"]);
    expect(state()).toMatchObject({ broadcast: "sent", broadcastMissed: [] });

    fetch.mockImplementation((url: string) =>
      url.includes(".21:") ? Promise.reject(new TypeError("Load failed")) : Promise.resolve(new Response(null, { status: 200 })),
    );
    await vi.advanceTimersByTimeAsync(BROADCAST_SHOWN_MS);
    state().setBroadcastText("again");
    await state().broadcastToNearby();
    state().setBroadcastText("again!");
    expect(state()).toMatchObject({ broadcast: "idle", broadcastMissed: [] });
    fetch.mockClear();
    await state().broadcastToNearby();
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

describe("an offer to a nearby device", () => {
  const photo = "/home/ana/photo.jpg";
  let post: ReturnType<typeof vi.fn<TrayNearbyOffer["post"]>>;
  let steps: TrayNearbyOffer;
  beforeEach(() => {
    post = vi.fn<TrayNearbyOffer["post"]>(() => Promise.resolve());
    steps = { pick: () => Promise.resolve(photo), post };
    state().setTab("nearby");
  });

  it("shares the picked file as this window's share, offers it, and says so once the device took it", async () => {
    const offering = state().offerTo(PEERS[0]!, steps);
    await offering;
    expect(post).toHaveBeenCalledWith(PEERS[0], native.running, photo);
    expect(state()).toMatchObject({ tab: "transfer", ticket: native.running, offer: { status: "sent", ticket: native.running, error: null } });
  });

  it.each([
    ["an unreachable device", new TypeError("Load failed"), "Could not reach Desk. Make sure they have QuillFerry open."],
    ["a refusal", new RefusedError(403), "Desk did not get the offer: The device refused the request (HTTP 403)"],
    ["no answer in time", new Error("Request timed out"), "Desk did not get the offer: Request timed out"],
  ])("shows %s beside the share it offered, and can try again", async (_name, failure, message) => {
    post.mockRejectedValueOnce(failure);
    await state().offerTo(PEERS[0]!, steps);
    const ticket = native.running;
    expect(state()).toMatchObject({ tab: "transfer", ticket, offer: { status: "failed", ticket, error: message } });
    await state().retryOffer();
    expect(post.mock.calls.map(([, offered]) => offered)).toEqual([ticket, ticket]);
    expect(state().offer).toMatchObject({ status: "sent", error: null });
  });

  it("shows on the Nearby tab an offer whose share did not start", async () => {
    native.startElsewhere("blob-main");
    await state().offerTo(PEERS[0]!, steps);
    expect(post).not.toHaveBeenCalled();
    expect(state()).toMatchObject({
      tab: "nearby",
      ticket: null,
      offer: { status: "failed", ticket: null, error: `Could not offer photo.jpg to Desk: ${ALREADY_SHARING_TEXT}` },
    });
  });

  it("goes with its share, and a cancelled chooser offers nothing", async () => {
    await state().offerTo(PEERS[0]!, steps);
    await state().sendAnother();
    expect(state().offer).toBeNull();
    await state().offerTo(PEERS[0]!, { ...steps, pick: () => Promise.resolve(null) });
    expect(state()).toMatchObject({ offer: null, ticket: null });
    expect(post).toHaveBeenCalledTimes(1);
  });
});
