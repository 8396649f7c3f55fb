// Progress of a running transfer: the record screens show, its speed smoothing
// and the remaining-time estimate. Pure: each consumer holds its own state.

export interface TransferProgress {
  bytesTransferred: number;
  totalBytes: number;
  /** The latest rate in bytes per second, not smoothed. */
  speedBps: number;
  percentage: number;
  /** Seconds left; absent when no estimate exists. */
  etaSeconds?: number;
}

export class SpeedAverager {
  speeds: number[] = [];
  readonly maxSamples: number;

  constructor(maxSamples = 10) {
    this.maxSamples = maxSamples;
  }

  addSample(speed: number): void {
    this.speeds.push(speed);
    if (this.speeds.length > this.maxSamples) this.speeds.shift();
  }

  getAverage(): number {
    if (this.speeds.length === 0) return 0;
    return this.speeds.reduce((sum, s) => sum + s, 0) / this.speeds.length;
  }

  reset(): void {
    this.speeds = [];
  }

  getSampleCount(): number {
    return this.speeds.length;
  }
}

export function computeEta(remainingBytes: number, averageSpeedBps: number): number | null {
  if (averageSpeedBps <= 0 || remainingBytes <= 0) return null;
  return remainingBytes / averageSpeedBps;
}

export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "--";
  const m = Math.floor(seconds / 60);
  const s = Math.floor(seconds % 60);
  return m > 0 ? `${m} min ${s} sec` : `${s} sec`;
}

export function progressPercentage(done: number, total: number): number {
  return total > 0 ? Math.min((done / total) * 100, 100) : 0;
}

/**
 * Reads one "done:total:speedMilli" event into a record, feeding the speed to
 * the consumer's averager. Anything but three parts gives null and leaves the
 * averager untouched; a payload that is not text is logged and gives null.
 */
export function readProgressEvent(payload: unknown, averager: SpeedAverager): TransferProgress | null {
  try {
    const parts = (payload as string).split(":");
    if (parts.length !== 3) return null;
    const [doneText, totalText, speedText] = parts as [string, string, string];
    const done = parseInt(doneText, 10);
    const total = parseInt(totalText, 10);
    const speedBps = parseInt(speedText, 10) / 1000;
    averager.addSample(speedBps);
    const eta = computeEta(Math.max(total - done, 0), averager.getAverage());
    const record: TransferProgress = {
      bytesTransferred: done,
      totalBytes: total,
      speedBps,
      percentage: progressPercentage(done, total),
    };
    if (eta !== null) record.etaSeconds = eta;
    return record;
  } catch (error) {
    console.error("Failed to parse progress event:", error);
    return null;
  }
}

/**
 * `readProgressEvent` for a flow that keeps its speed samples as state:
 * answers the record and the samples after it, leaving the given ones as they are.
 */
export function readProgressSamples(payload: unknown, speeds: readonly number[]): { record: TransferProgress | null; speeds: number[] } {
  const averager = new SpeedAverager(10);
  averager.speeds = [...speeds];
  const record = readProgressEvent(payload, averager);
  return { record, speeds: averager.speeds };
}

/**
 * The file of a multi-file send that is under way: a fall from above 1,000,000
 * bytes to below 100,000 means the receiver moved on to the next file.
 */
export function nextFileIndex(
  previous: TransferProgress | null,
  doneNow: number,
  currentFileIndex: number,
  totalFileCount: number,
): number {
  if (!previous || previous.bytesTransferred <= 1_000_000 || doneNow >= 100_000) return currentFileIndex;
  return currentFileIndex + 1 < totalFileCount ? currentFileIndex + 1 : currentFileIndex;
}

/**
 * A folder share reports done falling back as the receiver moves from one
 * request to the next; this sums the finished stretches.
 */
export interface FolderProgressState {
  /** Bytes of the stretches already finished. */
  base: number;
  lastSeen: number;
  peak: number;
  /** ms since the epoch, when transporting began. */
  startedAt: number;
}

export function startFolderProgress(now: number): FolderProgressState {
  return { base: 0, lastSeen: 0, peak: 0, startedAt: now };
}

/** Takes in a new done value J; a dip to half of the last value or more is noise. */
export function stepFolderProgress(state: FolderProgressState, j: number): FolderProgressState {
  const w = state.lastSeen;
  const k = state.peak;
  const next = { ...state, peak: j > k ? j : k };
  if (w > 0 && j < w * 0.5 && k > 0) return { ...next, base: state.base + k, peak: j, lastSeen: j };
  if (j === 0 && w > 0 && k > 0) return { ...next, base: state.base + k, peak: 0, lastSeen: 0 };
  if (j > w || (j < w && j >= w * 0.5)) return { ...next, lastSeen: j };
  return next;
}

/** The record shown for a folder send: summed bytes, average speed since the start, no estimate. */
export function summedFolderRecord(state: FolderProgressState, latest: TransferProgress, now: number): TransferProgress {
  const summed = state.base + latest.bytesTransferred;
  const seconds = (now - state.startedAt) / 1000;
  return {
    bytesTransferred: summed,
    totalBytes: latest.totalBytes,
    speedBps: seconds > 0 ? summed / seconds : 0,
    percentage: latest.totalBytes > 0 ? (summed / latest.totalBytes) * 100 : 0,
  };
}
