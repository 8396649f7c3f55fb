import { createStore, type StoreApi } from "zustand/vanilla";
import { closeTrayPopup, type NearbyPeer, type TransferTicket } from "../../lib/commands";
import { scanNearbyPeers } from "../../lib/nearby/commands";
import { postClip } from "../../lib/nearby/http";
import { applyDragDrop, onDragDropEvent, type DragDropEvent } from "../../lib/shell/dragDrop";
import { createOwnShare, NO_OWN_SHARE, type OwnShare, type OwnShareView } from "../../flows/windowShare";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";

export type TrayTab = "transfer" | "nearby" | "clipboard";

/** "sending" while the requests run, then "sent" (someone got it) or "failed" (nobody did). */
export type BroadcastState = "idle" | "sending" | "sent" | "failed";

export const BROADCAST_TIMEOUT_MS = 3000;
export const BROADCAST_SHOWN_MS = 2000;
/** How often the device list is scanned again while a tab that uses it is open. */
export const PEER_SCAN_INTERVAL_MS = 5000;

export interface TrayState extends OwnShareView {
  tab: TrayTab;
  peers: NearbyPeer[];
  dragOver: boolean;
  broadcastText: string;
  broadcast: BroadcastState;

  setTab(tab: TrayTab): void;
  handleDragDrop(event: DragDropEvent): void;
  /** Shares dropped items; the result is this window's share, shown on the Transfer tab. */
  dropPaths(paths: readonly string[]): Promise<void>;
  /**
   * Starts a share of one item as this window's own share and answers its
   * ticket (null when it could not start). The Transfer tab shows it and can
   * stop it, whichever tab started it.
   */
  startShare(path: string): Promise<TransferTicket | null>;
  copyTicket(): Promise<void>;
  /** "Send another file": stops this window's share; the drop area returns once it has stopped. */
  sendAnother(): Promise<void>;
  close(): Promise<void>;
  refreshPeers(): Promise<void>;
  setBroadcastText(text: string): void;
  broadcastToNearby(): Promise<void>;
}

export type TrayStore = StoreApi<TrayState> & { dispose(): void };

const deviceName = () => effectiveDeviceName(useAppSettingStore.getState().deviceName);

export function createTrayStore(): TrayStore {
  let broadcastTimer: ReturnType<typeof setTimeout> | undefined;
  const share: OwnShare = createOwnShare({ deviceName, update: (patch) => store.setState(patch) });
  const store = createStore<TrayState>()((set, get) => {
    return {
      ...NO_OWN_SHARE,
      tab: "transfer",
      peers: [],
      dragOver: false,
      broadcastText: "",
      broadcast: "idle",

      setTab: (tab) => set({ tab, dragOver: false }),
      handleDragDrop(event) {
        // The drop area lives on the Transfer tab; files let go elsewhere are not taken.
        if (get().tab !== "transfer") return;
        applyDragDrop(event, get().dragOver, (dragOver) => set({ dragOver }), (paths) => void get().dropPaths(paths));
      },
      async dropPaths(paths) {
        await share.share(paths);
      },
      async startShare(path) {
        const ticket = await share.share([path]);
        if (ticket !== null) set({ tab: "transfer" });
        return ticket;
      },
      copyTicket: () => share.copy(),
      async sendAnother() {
        await share.stop();
      },
      async close() {
        try {
          await closeTrayPopup();
        } catch {
          // The window stays as it is; nothing else depends on it.
        }
      },
      async refreshPeers() {
        try {
          set({ peers: await scanNearbyPeers() });
        } catch {
          // The last list stays until a scan answers.
        }
      },
      setBroadcastText(text) {
        set({ broadcastText: text, broadcast: get().broadcast === "failed" ? "idle" : get().broadcast });
      },
      async broadcastToNearby() {
        const { broadcastText: text, peers, broadcast } = get();
        if (text.trim() === "" || peers.length === 0 || broadcast === "sending") return;
        clearTimeout(broadcastTimer);
        set({ broadcast: "sending" });
        const sender = deviceName();
        const results = await Promise.allSettled(
          peers.map((peer) => postClip(peer, { text, senderName: sender }, BROADCAST_TIMEOUT_MS)),
        );
        if (results.some((result) => result.status === "fulfilled")) {
          set({ broadcast: "sent" });
          broadcastTimer = setTimeout(() => set({ broadcast: "idle", broadcastText: "" }), BROADCAST_SHOWN_MS);
        } else {
          // Nobody got it: the text stays so that it can be sent again.
          set({ broadcast: "failed" });
        }
      },
    };
  });
  return Object.assign(store, {
    dispose() {
      clearTimeout(broadcastTimer);
      share.dispose();
    },
  });
}

/**
 * What the page does while it is shown: one scan at once, the shell's drag and
 * drop events, and a fresh scan now and then while a tab that lists devices is
 * open. Returns the function that undoes it.
 */
export function connectTray(store: TrayStore): () => void {
  void store.getState().refreshPeers();
  const unlistenDrop = onDragDropEvent((event) => store.getState().handleDragDrop(event));
  let scanTimer: ReturnType<typeof setInterval> | undefined;
  const followTab = (tab: TrayTab) => {
    clearInterval(scanTimer);
    scanTimer = undefined;
    if (tab === "transfer") return;
    scanTimer = setInterval(() => void store.getState().refreshPeers(), PEER_SCAN_INTERVAL_MS);
  };
  const unsubscribe = store.subscribe((state, previous) => {
    if (state.tab === previous.tab) return;
    if (state.tab !== "transfer") void state.refreshPeers();
    followTab(state.tab);
  });
  followTab(store.getState().tab);
  return () => {
    unlistenDrop();
    unsubscribe();
    clearInterval(scanTimer);
  };
}
