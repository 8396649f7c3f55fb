import { describe, expect, it, vi } from "vitest";
import {
  computeEta,
  formatEta,
  nextFileIndex,
  readProgressEvent,
  SpeedAverager,
  startFolderProgress,
  stepFolderProgress,
  summedFolderRecord,
  type TransferProgress,
} from "./progress";

describe("readProgressEvent", () => {
  it.each([
    ["500:1000:2048000", { bytesTransferred: 500, totalBytes: 1000, speedBps: 2048, percentage: 50, etaSeconds: 500 / 2048 }],
    ["0:0:0", { bytesTransferred: 0, totalBytes: 0, speedBps: 0, percentage: 0 }],
    ["100:100:5000", { bytesTransferred: 100, totalBytes: 100, speedBps: 5, percentage: 100 }],
    ["150:100:5000", { bytesTransferred: 150, totalBytes: 100, speedBps: 5, percentage: 100 }],
    ["0:1000:0", { bytesTransferred: 0, totalBytes: 1000, speedBps: 0, percentage: 0 }],
  ])("%s", (payload, expected) => {
    expect(readProgressEvent(payload, new SpeedAverager())).toStrictEqual(expected);
  });

  it.each(["1:2", "1:2:3:4", ""])("ignores %j without touching the averager", (payload) => {
    const averager = new SpeedAverager();
    expect(readProgressEvent(payload, averager)).toBeNull();
    expect(averager.getSampleCount()).toBe(0);
  });

  it("logs and ignores a payload that is not text", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(readProgressEvent(42, new SpeedAverager())).toBeNull();
    expect(log).toHaveBeenCalledWith("Failed to parse progress event:", expect.any(TypeError));
  });

  it("estimates from the average while showing the latest rate", () => {
    const averager = new SpeedAverager();
    readProgressEvent("0:10000:1000000", averager); // 1000 B/s
    const record = readProgressEvent("1000:10000:3000000", averager); // 3000 B/s, average 2000
    expect(record?.speedBps).toBe(3000);
    expect(record?.etaSeconds).toBe(9000 / 2000);
  });
});

describe("SpeedAverager", () => {
  it("keeps the newest samples", () => {
    const averager = new SpeedAverager();
    for (let s = 1; s <= 11; s++) averager.addSample(s);
    expect(averager.speeds).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(averager.getAverage()).toBe(6.5);
    expect(averager.getSampleCount()).toBe(10);
    averager.reset();
    expect(averager.getAverage()).toBe(0);
  });
});

describe("computeEta and formatEta", () => {
  it.each([
    [500, 2048, 500 / 2048],
    [0, 100, null],
    [-5, 100, null],
    [100, 0, null],
    [100, -1, null],
  ])("computeEta(%d, %d)", (remaining, speed, expected) => {
    expect(computeEta(remaining, speed)).toBe(expected);
  });

  it.each([
    [125.9, "2 min 5 sec"],
    [59.99, "59 sec"],
    [0, "0 sec"],
    [60, "1 min 0 sec"],
    [-1, "--"],
    [Infinity, "--"],
    [NaN, "--"],
  ])("formatEta(%d) = %s", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("nextFileIndex", () => {
  const at = (bytes: number): TransferProgress => ({ bytesTransferred: bytes, totalBytes: 10_000_000, speedBps: 0, percentage: 0 });
  it.each([
    ["moves on to the next file", at(2_000_000), 50_000, 0, 3, 1],
    ["stays on the last file", at(2_000_000), 50_000, 0, 1, 0],
    ["needs a previous record", null, 50_000, 0, 3, 0],
    ["exactly 1,000,000 before does not count", at(1_000_000), 50_000, 0, 3, 0],
    ["exactly 100,000 after does not count", at(2_000_000), 100_000, 0, 3, 0],
  ])("%s", (_name, previous, done, index, count, expected) => {
    expect(nextFileIndex(previous, done, index, count)).toBe(expected);
  });
});

describe("folder progress", () => {
  const run = (values: number[]) => values.reduce(stepFolderProgress, startFolderProgress(0));
  const latest = (bytes: number): TransferProgress => ({ bytesTransferred: bytes, totalBytes: 2000, speedBps: 0, percentage: 0 });

  it.each([
    ["a fall below half starts a new stretch", [0, 600, 1000, 400], 1000, 1400],
    ["a dip to half or more is noise", [1000, 600], 0, 600],
    ["a fall to zero closes the stretch", [0, 800, 0, 300], 800, 1100],
    ["steady growth stays in one stretch", [100, 500, 900], 0, 900],
  ])("%s", (_name, values, base, summed) => {
    const state = run(values);
    expect(state.base).toBe(base);
    expect(summedFolderRecord(state, latest(values.at(-1) ?? 0), 0).bytesTransferred).toBe(summed);
  });

  it("gives the average speed since the start and an uncapped percentage without estimate", () => {
    const state = { ...run([0, 1000, 100]), startedAt: 1_000 };
    const record = summedFolderRecord(state, { ...latest(1500), totalBytes: 2000 }, 3_000);
    expect(record).toStrictEqual({ bytesTransferred: 2500, totalBytes: 2000, speedBps: 1250, percentage: 125 });
  });
});
