import { create } from "zustand";
import { scanNearbyPeers } from "../lib/nearby/commands";
import type { NearbyPeer } from "../lib/nearby/types";

// The scanned list of nearby devices. Each page that lists devices keeps its own
// store at module level, so the list survives leaving and re-entering the page.

export const MIN_SCAN_MS = 800;
export const SCAN_INTERVAL_MS = 10_000;

export interface PeerScanState {
  peers: NearbyPeer[];
  scannedOnce: boolean;
  /** No scan has finished yet in this interface. */
  initialLoading: boolean;
  /** A scan the user asked for is running. */
  refreshing: boolean;
  /**
   * Scans once. A scan the user asked for, and the very first one, last at least
   * MIN_SCAN_MS so the spinner does not flicker; periodic scans take no pause.
   * When scans overlap, the last to finish wins.
   */
  scan(manual: boolean): Promise<void>;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createPeerScanStore() {
  let manualRunning = 0;
  return create<PeerScanState>()((set, get) => ({
    peers: [],
    scannedOnce: false,
    initialLoading: true,
    refreshing: false,
    async scan(manual) {
      const slow = manual || !get().scannedOnce;
      if (manual) {
        manualRunning += 1;
        set({ refreshing: true });
      }
      // A failed scan counts as no devices.
      const found = scanNearbyPeers().catch((): NearbyPeer[] => []);
      const [peers] = await Promise.all([found, slow ? pause(MIN_SCAN_MS) : undefined]);
      if (manual) manualRunning -= 1;
      set({ peers, scannedOnce: true, initialLoading: false, refreshing: manualRunning > 0 });
    },
  }));
}

export type PeerScanStore = ReturnType<typeof createPeerScanStore>;

/** The Nearby page's devices. */
export const useNearbyPeersStore = createPeerScanStore();
/** The Clipboard page's devices, apart from the Nearby page's. */
export const useClipPeersStore = createPeerScanStore();
