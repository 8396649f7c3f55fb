import { beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "quill_transfer_history";

async function openWindow() {
  vi.resetModules();
  return (await import("./history")).useHistoryStore;
}

const entry = (n: number) => ({
  direction: "sent" as const,
  status: "completed" as const,
  fileName: `file-${n}.bin`,
  fileSize: n,
  duration: 0,
  timestamp: n,
});

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("transfer history", () => {
  it("keeps the newest 200, newest first, with an id each, and stores them as one record", async () => {
    const store = await openWindow();
    for (let n = 1; n <= 201; n++) store.getState().addRecord(entry(n));
    const { records } = store.getState();
    expect(records).toHaveLength(200);
    expect(records[0]?.fileName).toBe("file-201.bin");
    expect(records.at(-1)?.fileName).toBe("file-2.bin");
    expect(new Set(records.map((r) => r.id)).size).toBe(200);

    const stored = JSON.parse(localStorage.getItem(KEY) ?? "null");
    expect(stored.version).toBe(0);
    expect(Object.keys(stored.state)).toEqual(["records"]);
    expect(stored.state.records).toHaveLength(200);
  });

  it("is loaded before anything draws, and cleared whole", async () => {
    const record = { id: "r1", ...entry(5), savePath: "/home/ana/Downloads" };
    localStorage.setItem(KEY, JSON.stringify({ state: { records: [record] }, version: 0 }));
    const store = await openWindow();
    expect(store.getState().records).toEqual([record]);
    store.getState().clearHistory();
    expect(JSON.parse(localStorage.getItem(KEY) ?? "null").state.records).toEqual([]);
  });

  it("ignores a record of another version", async () => {
    localStorage.setItem(KEY, JSON.stringify({ state: { records: [{ id: "x", ...entry(1) }] }, version: 3 }));
    const store = await openWindow();
    expect(store.getState().records).toEqual([]);
    expect(console.error).toHaveBeenCalled();
  });

  it("follows what another window writes", async () => {
    const store = await openWindow();
    const record = { id: "other", ...entry(9) };
    localStorage.setItem(KEY, JSON.stringify({ state: { records: [record] }, version: 0 }));
    window.dispatchEvent(new StorageEvent("storage", { key: KEY, storageArea: localStorage }));
    await vi.waitFor(() => expect(store.getState().records).toEqual([record]));
  });
});
