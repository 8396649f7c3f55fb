import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import type { NearbyPeer } from "../lib/nearby/types";
import { TOSS_DECLINE_SHOWN_MS, useSendSheetStore, useTossStore } from "./nearbySend";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const ann: NearbyPeer = { id: "p1", name: "Ann", os: "linux", ip: "10.0.0.2", port: 4100, lastSeen: 0 };
let fetchAnswer: () => Promise<Response>;

beforeEach(() => {
  fake.reset();
  fetchAnswer = async () => new Response("OK");
  vi.stubGlobal("fetch", vi.fn(async () => fetchAnswer()));
  fake.handle("start_sharing", ({ path }) => `blob-${String(path)}`);
  fake.handle("get_file_size", () => 5);
  fake.handle("bundle_files_for_transfer", () => "/tmp/.quillferry-bundle-1");
  fake.handle("get_local_server_port", () => 4200);
  fake.handle("stop_sharing", () => null);
  useSendSheetStore.setState(useSendSheetStore.getInitialState());
  useTossStore.setState(useTossStore.getInitialState());
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const sheet = () => useSendSheetStore.getState();
const toss = () => useTossStore.getState();

describe("the send sheet", () => {
  it("cannot be closed or changed while an offer runs, but can be cancelled", async () => {
    sheet().open(ann);
    sheet().addPaths(["/a.txt", "/a.txt", "C:\\x\\b.pdf"], "file");
    expect(sheet().items.map((i) => i.name)).toEqual(["a.txt", "b.pdf"]);
    sheet().send("Me");
    await vi.waitFor(() => expect(sheet().phase).toBe("sending"));
    sheet().close();
    sheet().clearItems();
    expect(sheet()).toMatchObject({ selectedPeer: ann, items: [{ name: "a.txt" }, { name: "b.pdf" }] });
    sheet().cancel();
    await vi.waitFor(() => expect(sheet().phase).toBe("idle"));
    expect(fake.calls("stop_sharing")).toHaveLength(1);
    sheet().close();
    expect(sheet().selectedPeer).toBeNull();
  });

  it.each([
    ["a decline", () => fake.emit("nearby:transfer-declined", { declinedBy: "Ann's PC", senderIp: "10.0.0.2" }), "Ann's PC declined the transfer"],
    ["a failed share", () => fake.emit("quill:transfer-failed", { ticket: "blob-/a.txt" }), "Transfer failed. Please try again. (Error: Transfer failed)"],
  ])("shows %s and keeps the items", async (_, act, message) => {
    sheet().open(ann);
    sheet().addPaths(["/a.txt"], "file");
    sheet().send("Me");
    await vi.waitFor(() => expect(sheet().phase).toBe("sending"));
    act();
    await vi.waitFor(() => expect(sheet().phase).toBe("error"));
    expect(sheet()).toMatchObject({ error: message, items: [{ path: "/a.txt" }] });
  });

  it("shows the device unreachable when the offer cannot be posted", async () => {
    fetchAnswer = async () => {
      throw new TypeError("Load failed");
    };
    sheet().open(ann);
    sheet().addPaths(["/a.txt"], "file");
    sheet().send("Me");
    await vi.waitFor(() => expect(sheet().phase).toBe("error"));
    expect(sheet().error).toBe("Could not reach Ann. Make sure they have QuillFerry open. (Error: TypeError: Load failed)");
  });

  it("ends done with the offer's name, and Send more keeps the items", async () => {
    sheet().open(ann);
    sheet().addPaths(["/a.txt"], "file");
    sheet().send("Me");
    await vi.waitFor(() => expect(sheet().phase).toBe("sending"));
    fake.emit("quill:transfer-completed", { ticket: "blob-/a.txt" });
    await vi.waitFor(() => expect(sheet().phase).toBe("done"));
    expect(sheet().sentName).toBe("a.txt");
    sheet().sendMore();
    expect(sheet()).toMatchObject({ phase: "idle", items: [{ path: "/a.txt" }] });
  });
});

describe("the toss view", () => {
  it("after a decline shows it for 3 s, then returns to picking with the items gone", async () => {
    vi.useFakeTimers();
    toss().setPicked(["/p/a", "/p/b"], "folder");
    toss().deliver(ann, "Me");
    await vi.waitFor(() => expect(toss().phase).toBe("sending"));
    fake.emit("nearby:transfer-declined", { declinedBy: "", senderIp: "10.0.0.2" });
    await vi.waitFor(() => expect(toss().phase).toBe("error"));
    expect(toss()).toMatchObject({ error: "Ann declined", items: [], target: null });
    await vi.advanceTimersByTimeAsync(TOSS_DECLINE_SHOWN_MS);
    expect(toss()).toMatchObject({ phase: "idle", error: null });
  });

  it("returns to picking after a completed toss", async () => {
    toss().setPicked(["/p/a"], "file");
    toss().deliver(ann, "Me");
    await vi.waitFor(() => expect(toss().phase).toBe("sending"));
    fake.emit("quill:transfer-started", { ticket: "blob-/p/a" });
    expect(toss().transferStarted).toBe(true);
    fake.emit("quill:transfer-completed", { ticket: "blob-/p/a" });
    await vi.waitFor(() => expect(toss().target).toBeNull());
    expect(toss()).toMatchObject({ phase: "idle", items: [], percent: 0 });
  });

  it("shows an unreachable device in its own words", async () => {
    fetchAnswer = async () => {
      throw new TypeError("Load failed");
    };
    toss().setPicked(["/p/a"], "file");
    toss().deliver(ann, "Me");
    await vi.waitFor(() => expect(toss().phase).toBe("error"));
    expect(toss()).toMatchObject({ error: "Could not reach Ann. Make sure their app is open.", items: [{ path: "/p/a" }] });
  });
});
