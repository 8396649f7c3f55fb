import { formatBytes, formatDuration } from "./format";

/** One finished transfer as the History page lists it. */
export interface TransferRecord {
  id: string;
  direction: "sent" | "received";
  /** Every transfer that did not complete is stored as "cancelled"; `failure` tells a failure apart. */
  status: "completed" | "cancelled";
  fileName: string;
  /** Bytes; 0 when the writer has no size. */
  fileSize: number;
  /** Milliseconds; 0 when the writer has no duration. */
  duration: number;
  /** ms since the epoch, when the record was made. */
  timestamp: number;
  /** Where received files were saved. */
  savePath?: string;
  /** Why the transfer failed; absent when it completed or the user cancelled it. */
  failure?: string;
}

// What the History page derives from the stored records.

export type HistoryFilter = "all" | "sent" | "received" | "failed";
export const HISTORY_FILTERS: HistoryFilter[] = ["all", "sent", "received", "failed"];

/** Filter, then search by name (trimmed, any case); newest first as stored. */
export function filterRecords(records: TransferRecord[], filter: HistoryFilter, search: string): TransferRecord[] {
  const needle = search.trim().toLowerCase();
  return records.filter((record) => {
    if (filter === "sent" && record.direction !== "sent") return false;
    if (filter === "received" && record.direction !== "received") return false;
    if (filter === "failed" && record.status === "completed") return false;
    return needle === "" || record.fileName.toLowerCase().includes(needle);
  });
}

export interface HistoryStats {
  total: string;
  sent: string;
  received: string;
  avgSpeed: string;
}

/** Over every completed record, whatever the page filters. */
export function historyStats(records: TransferRecord[]): HistoryStats {
  const completed = records.filter((record) => record.status === "completed");
  const bytes = completed.reduce((sum, record) => sum + record.fileSize, 0);
  const seconds = completed.reduce((sum, record) => sum + record.duration, 0) / 1000;
  const speed = seconds > 0 ? bytes / seconds : 0;
  return {
    total: formatBytes(bytes),
    sent: String(completed.filter((record) => record.direction === "sent").length),
    received: String(completed.filter((record) => record.direction === "received").length),
    avgSpeed: speed > 0 ? `${formatBytes(speed)}/s` : "—",
  };
}

export function ageText(timestamp: number, now: number, formatDate: (date: Date) => string = (d) => d.toLocaleDateString()): string {
  const age = now - timestamp;
  if (age < 60_000) return "Just now";
  if (age < 3_600_000) return `${Math.floor(age / 60_000)}m ago`;
  if (age < 86_400_000) return `${Math.floor(age / 3_600_000)}h ago`;
  return formatDate(new Date(timestamp));
}

/** The last two "/"-separated parts of a save path. */
export function shortSavePath(path: string): string {
  return path.includes("/") ? path.split("/").slice(-2).join("/") : path;
}

export function recordDetail(record: TransferRecord): string {
  const parts = [record.direction === "sent" ? "Sent" : "Received"];
  if (record.fileSize > 0) parts.push(formatBytes(record.fileSize));
  if (record.duration > 0) parts.push(formatDuration(record.duration));
  if (record.savePath !== undefined) parts.push(shortSavePath(record.savePath));
  return parts.join(" · ");
}

/** The word of a record's status mark. */
export function statusText(record: TransferRecord): string {
  if (record.status === "completed") return "Done";
  return record.failure === undefined ? "Cancelled" : "Failed";
}

export function historyHeader(shown: number, all: number): string {
  return `${shown} / ${all} transfer${all === 1 ? "" : "s"}`;
}
