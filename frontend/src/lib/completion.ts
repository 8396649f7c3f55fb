import type { PathType } from "./commands";
import { formatBytes, formatDuration, formatRate } from "./format";
import { peerText } from "./peerText";

/** What the completion screen shows of a finished send or receive. */
export interface TransferMetadata {
  fileName: string;
  /** Bytes; 0 for a stopped or failed send. */
  fileSize: number;
  /** ms from the start of the transport to its end; 0 when no start was recorded. */
  duration: number;
  startTime: number;
  endTime: number;
  pathType: PathType | null;
  /** The send was stopped by the user or failed. */
  wasStopped?: boolean;
  /** Why the send failed; absent when the user stopped it. */
  failure?: string;
  /** Where a receive saved its items. */
  downloadPath?: string;
}

export interface CompletionRow {
  label: string;
  value: string;
}

export interface CompletionSummary {
  stopped: boolean;
  isDownload: boolean;
  title: string;
  subtitle: string;
  rows: CompletionRow[];
  /** Only a completed send is counted. */
  countsAsSend: boolean;
}

const DASH = "—";

export function completionDuration(ms: number): string {
  return ms === 0 ? DASH : formatDuration(ms);
}

export function averageSpeedText(bytesPerSecond: number): string {
  return bytesPerSecond === 0 ? DASH : formatRate(bytesPerSecond);
}

export function summarizeCompletion(metadata: TransferMetadata): CompletionSummary {
  const stopped = metadata.wasStopped === true;
  const failure = stopped ? metadata.failure : undefined;
  const isDownload = typeof metadata.downloadPath === "string" && metadata.downloadPath !== "";
  const isFolder = metadata.pathType === "directory";
  const speed = metadata.duration > 0 ? metadata.fileSize / (metadata.duration / 1000) : 0;

  const rows: CompletionRow[] = [{ label: isFolder ? "Folder" : "File", value: peerText(metadata.fileName) }];
  if (isDownload) rows.push({ label: "Saved to", value: metadata.downloadPath as string });
  rows.push(
    {
      label: isFolder ? "Total size" : "File size",
      value: stopped ? DASH : formatBytes(metadata.fileSize, { zeroValue: DASH }),
    },
    { label: "Duration", value: stopped ? DASH : completionDuration(metadata.duration) },
    { label: "Avg speed", value: stopped ? DASH : averageSpeedText(speed) },
  );

  return {
    stopped,
    isDownload,
    title: failure !== undefined ? "Transfer Failed" : stopped ? "Transfer Cancelled" : "Transfer Completed Successfully",
    subtitle: failure ?? (stopped ? "The transfer was cancelled before completion." : "Your file was delivered securely."),
    rows,
    countsAsSend: !stopped && !isDownload,
  };
}
