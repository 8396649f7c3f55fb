import { useEffect, useState, useSyncExternalStore } from "react";
import { startFolderProgress, stepFolderProgress, summedFolderRecord, type FolderProgressState, type TransferProgress } from "../../lib/progress";

const RECOMPUTE_MS = 500;

/** Sums the stretches of one folder transport and recomputes its average while it runs. */
class FolderProgressTracker {
  private state: FolderProgressState | null = null;
  private latest: TransferProgress | null = null;
  private shown: TransferProgress | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = () => this.shown;

  private publish() {
    this.shown = this.state && this.latest ? summedFolderRecord(this.state, this.latest, Date.now()) : null;
    for (const listener of this.listeners) listener();
  }

  setActive(active: boolean) {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.state = active ? startFolderProgress(Date.now()) : null;
    this.latest = null;
    if (active) this.timer = setInterval(() => this.publish(), RECOMPUTE_MS);
    this.publish();
  }

  push(record: TransferProgress | null) {
    if (!this.state || !record) return;
    if (!this.latest || record.bytesTransferred !== this.latest.bytesTransferred) {
      this.state = stepFolderProgress(this.state, record.bytesTransferred);
    }
    this.latest = record;
    this.publish();
  }
}

/**
 * A folder share reports each request's bytes from 0 again; while `active`, the
 * record shown sums the finished stretches and averages the speed since the start.
 */
export function useFolderProgress(latest: TransferProgress | null, active: boolean): TransferProgress | null {
  const [tracker] = useState(() => new FolderProgressTracker());
  useEffect(() => {
    tracker.setActive(active);
    return () => tracker.setActive(false);
  }, [tracker, active]);
  useEffect(() => tracker.push(latest), [tracker, latest]);
  return useSyncExternalStore(tracker.subscribe, tracker.snapshot);
}
