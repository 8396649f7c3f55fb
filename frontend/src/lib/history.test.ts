import { describe, expect, it } from "vitest";
import type { TransferRecord } from "../stores/history";
import { ageText, filterRecords, historyHeader, historyStats, recordDetail } from "./history";

let next = 0;
const rec = (fields: Partial<TransferRecord>): TransferRecord => ({
  id: `r${next++}`,
  direction: "sent",
  status: "completed",
  fileName: "file.bin",
  fileSize: 0,
  duration: 0,
  timestamp: 0,
  ...fields,
});

const records = [
  rec({ fileName: "annual-report.pdf", direction: "sent", fileSize: 3_000_000, duration: 2000 }),
  rec({ fileName: "photos", direction: "received", status: "cancelled" }),
  rec({ fileName: "Song.mp3", direction: "received", fileSize: 1_000_000, duration: 1000 }),
  rec({ fileName: "draft.docx", direction: "sent", status: "cancelled", fileSize: 10 }),
];

describe("filterRecords", () => {
  it.each([
    ["all", "", ["annual-report.pdf", "photos", "Song.mp3", "draft.docx"]],
    ["sent", "", ["annual-report.pdf", "draft.docx"]],
    ["received", "", ["photos", "Song.mp3"]],
    ["failed", "", ["photos", "draft.docx"]],
    ["all", "REPORT", ["annual-report.pdf"]],
    ["all", "   ", ["annual-report.pdf", "photos", "Song.mp3", "draft.docx"]],
    ["all", " song ", ["Song.mp3"]],
    ["sent", "song", []],
  ] as const)("%s, search %j", (filter, search, names) => {
    expect(filterRecords(records, filter, search).map((r) => r.fileName)).toEqual(names);
  });
});

describe("historyStats", () => {
  it("counts only completed transfers", () => {
    expect(historyStats(records)).toEqual({ total: "3.8 MB", sent: "1", received: "1", avgSpeed: "1.3 MB/s" });
  });

  it("has nothing to say about cancelled transfers alone", () => {
    expect(historyStats([records[1] as TransferRecord, records[3] as TransferRecord])).toEqual({ total: "0 B", sent: "0", received: "0", avgSpeed: "—" });
  });
});

describe("texts of a row", () => {
  const now = 10 * 86_400_000;
  it.each([
    [now - 59_999, "Just now"],
    [now + 5_000, "Just now"],
    [now - 60_000, "1m ago"],
    [now - 90 * 60_000, "1h ago"],
    [now - 2 * 86_400_000, "date"],
  ])("age of %d", (timestamp, text) => {
    expect(ageText(timestamp, now, () => "date")).toBe(text);
  });

  it.each([
    [{ direction: "sent" as const }, "Sent"],
    [{ direction: "received" as const, fileSize: 1536, duration: 119_600, savePath: "/home/ana/Downloads" }, "Received · 1.5 KB · 2m 0s · ana/Downloads"],
    [{ direction: "received" as const, savePath: "Downloads" }, "Received · Downloads"],
    [{ fileSize: 0, duration: 999 }, "Sent · 999ms"],
  ])("detail of %j", (fields, text) => {
    expect(recordDetail(rec(fields))).toBe(text);
  });

  it.each([
    [1, 1, "1 / 1 transfer"],
    [0, 5, "0 / 5 transfers"],
    [0, 0, "0 / 0 transfers"],
  ])("header %d of %d", (shown, all, text) => {
    expect(historyHeader(shown, all)).toBe(text);
  });
});
