import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { createPeerScanStore, MIN_SCAN_MS } from "./nearbyScan";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const peer = (id: string) => ({ id, name: id, os: "linux", ip: "10.0.0.2", port: 4100, lastSeen: 1 });

beforeEach(() => {
  fake.reset();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("peer scans", () => {
  it("holds the first and manual scans for the pause, periodic ones not", async () => {
    const store = createPeerScanStore();
    fake.handle("scan_nearby_peers", () => [peer("a")]);
    const first = store.getState().scan(false);
    await vi.advanceTimersByTimeAsync(MIN_SCAN_MS - 1);
    expect(store.getState()).toMatchObject({ initialLoading: true, peers: [] });
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(store.getState()).toMatchObject({ initialLoading: false, scannedOnce: true, peers: [peer("a")] });

    fake.handle("scan_nearby_peers", () => [peer("b")]);
    await store.getState().scan(false);
    expect(store.getState().peers).toEqual([peer("b")]);

    const manual = store.getState().scan(true);
    expect(store.getState().refreshing).toBe(true);
    await vi.advanceTimersByTimeAsync(MIN_SCAN_MS);
    await manual;
    expect(store.getState().refreshing).toBe(false);
  });

  it("treats a failed scan as no devices", async () => {
    const store = createPeerScanStore();
    store.setState({ peers: [peer("a")], scannedOnce: true });
    fake.refuse("scan_nearby_peers", "boom");
    await store.getState().scan(false);
    expect(store.getState().peers).toEqual([]);
  });
});
