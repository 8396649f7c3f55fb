import { useEffect } from "react";
import { SCAN_INTERVAL_MS, type PeerScanStore } from "../../stores/nearbyScan";

/** Scans when the screen mounts and then every 10 s until it unmounts. */
export function usePeerScanning(store: PeerScanStore): void {
  useEffect(() => {
    void store.getState().scan(false);
    const timer = setInterval(() => void store.getState().scan(false), SCAN_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [store]);
}
