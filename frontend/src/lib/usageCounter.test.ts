import { afterEach, describe, expect, it, vi } from "vitest";
import { counterPath, trackTransferComplete, type CounterSettings } from "./usageCounter";

describe("counterPath", () => {
  it.each([
    [0, 0, "transfer-complete/sender/0"],
    [500, 0, "transfer-complete/sender/0KB"],
    [512, 0, "transfer-complete/sender/1KB"],
    [5_242_880, 2000, "transfer-complete/sender/5MB/3MBps"],
    [3_221_225_472, 10_000, "transfer-complete/sender/3.0GB/307MBps"],
    [1_048_575, 1000, "transfer-complete/sender/1024KB/1024KBps"],
    [2 * 1024 ** 3, 1000, "transfer-complete/sender/2.0GB/2.0GBps"],
    [1000, -5, "transfer-complete/sender/1KB"],
  ])("%d bytes in %d ms", (bytes, ms, path) => {
    expect(counterPath(bytes, "sender", ms)).toBe(path);
  });
});

describe("trackTransferComplete", () => {
  const on: CounterSettings = { host: "stats.test", endpoint: "https://stats.test/count", integrity: "sha384-x", globalName: "testCounter", endpointAttribute: "endpoint" };
  const global = window as unknown as Record<string, unknown>;

  afterEach(() => {
    delete global.testCounter;
  });

  it("hands the path to the counter when one is configured and loaded", () => {
    const count = vi.fn();
    global.testCounter = { count };
    trackTransferComplete(5_242_880, "sender", 2000, on);
    expect(count).toHaveBeenCalledWith({ path: "transfer-complete/sender/5MB/3MBps" });
  });

  it.each([
    ["no host is configured", { ...on, host: "" }, { count: vi.fn() }],
    ["the script is not loaded", on, undefined],
    ["the script offers no count operation", on, {}],
  ])("does nothing and logs nothing when %s", (_name, settings, counter) => {
    const log = vi.spyOn(console, "error");
    if (counter) global.testCounter = counter;
    expect(() => trackTransferComplete(1000, "sender", 10, settings)).not.toThrow();
    if (counter && "count" in counter) expect(counter.count).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
  });

  it("swallows a failing counter", () => {
    global.testCounter = {
      count: () => {
        throw new Error("blocked");
      },
    };
    expect(() => trackTransferComplete(1000, "sender", 10, on)).not.toThrow();
  });
});
