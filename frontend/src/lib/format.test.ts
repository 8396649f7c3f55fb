import { describe, expect, it } from "vitest";
import { baseName, cn, formatBytes, formatDuration, formatRate } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [500, "500 B"],
    [0.5, "1 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [1_048_576, "1.0 MB"],
    [5 * 1024 ** 4, "5.0 TB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%d → %s", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });

  it.each([-1, NaN, Infinity])("%d gives the zero text", (value) => {
    expect(formatBytes(value)).toBe("0 B");
    expect(formatBytes(value, { zeroValue: "—" })).toBe("—");
  });

  it("takes precisions", () => {
    expect(formatBytes(15_000, { precision: 1 })).toBe("14.6 KB");
    expect(formatBytes(1536, { smallPrecision: 2 })).toBe("1.50 KB");
  });
});

describe("formatDuration", () => {
  it.each([
    [999, "999ms"],
    [1500, "1.5s"],
    [12_345, "12.3s"],
    [59_999, "60.0s"],
    [60_000, "1m 0s"],
    [119_600, "2m 0s"],
    [125_000, "2m 5s"],
    [125_400, "2m 5s"],
    [3_599_500, "60m 0s"],
  ])("%d ms → %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatRate", () => {
  it.each([
    [1_048_576, "1.00 MB/s"],
    [2_621_440, "2.50 MB/s"],
    [512_000, "500.0 KB/s"],
    [1000, "1.0 KB/s"],
    [0, "0.0 KB/s"],
  ])("%d B/s → %s", (value, text) => {
    expect(formatRate(value)).toBe(text);
  });
});

describe("cn", () => {
  it("drops empty parts and lets the caller's class win", () => {
    expect(cn("px-4 py-2", false, undefined, { hidden: false, flex: true }, "px-2")).toBe("py-2 flex px-2");
  });
});

describe("baseName", () => {
  it.each([
    ["/home/ana/report.pdf", "report.pdf"],
    ["C:\\Users\\ana\\notes.txt", "notes.txt"],
    ["plain", "plain"],
    ["/tmp/dir/", ""],
  ])("%s → %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});
