import { createStore, type StoreApi } from "zustand/vanilla";
import { closeTrayPopup, type NearbyPeer, type TransferTicket } from "../../lib/commands";
import { pathDisplayName } from "../../lib/format";
import { scanNearbyPeers } from "../../lib/nearby/commands";
import { postClip } from "../../lib/nearby/http";
import { failureText, trayOfferFailureMessage } from "../../lib/nearby/text";
import { outcomeOf } from "../../lib/outcome";
import { peerText } from "../../lib/peerText";
import { applyDragDrop, onDragDropEvent, type DragDropEvent } from "../../lib/shell/dragDrop";
import { ALREADY_SHARING_TEXT, createOwnShare, NO_OWN_SHARE, type OwnShare, type OwnShareView } from "../../flows/windowShare";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";

export type TrayTab = "transfer" | "nearby" | "clipboard";

/** "sending" while the requests run, then "sent" (every device got it) or "failed" (some did not). */
export type BroadcastState = "idle" | "sending" | "sent" | "failed";

/**
 * The steps of an offer to a nearby device that reach outside the popup: the
 * file chooser and the request to the device (the page runs without them in
 * tests, where its rows only list).
 */
export interface TrayNearbyOffer {
  /** The file to offer; null when the user cancelled. */
  pick(): Promise<string | null>;
  /** Rejects when the device did not take the offer. */
  post(peer: NearbyPeer, ticket: TransferTicket, path: string): Promise<void>;
}

/**
 * An offer of a picked file to a nearby device. It belongs to the share it
 * offers, and goes with that share; until the share runs it is shown on the
 * Nearby tab.
 */
export interface TrayOffer {
  peer: NearbyPeer;
  path: string;
  /** The share offered, once it runs. */
  ticket: TransferTicket | null;
  /** "starting" the share, "sending" the offer, "sent" (the device took it), "failed" (see `error`). */
  status: "starting" | "sending" | "sent" | "failed";
  error: string | null;
}

/** A device as the popup names it. */
export const deviceLabel = (peer: NearbyPeer) => peerText(peer.name) || peer.ip;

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
  /** The devices the last broadcast did not reach; "Broadcast Text" tries them again. */
  broadcastMissed: NearbyPeer[];
  offer: TrayOffer | null;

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
  /** Picks a file, shares it as this window's share and offers it to the device. */
  offerTo(peer: NearbyPeer, steps: TrayNearbyOffer): Promise<void>;
  /** Offers the shown share again to the device that did not get it. */
  retryOffer(): Promise<void>;
}

export type TrayStore = StoreApi<TrayState> & { dispose(): void };

const deviceName = () => effectiveDeviceName(useAppSettingStore.getState().deviceName);

export function createTrayStore(): TrayStore {
  let broadcastTimer: ReturnType<typeof setTimeout> | undefined;
  let offerSteps: TrayNearbyOffer | null = null;
  const share: OwnShare = createOwnShare({
    deviceName,
    update: (patch) => store.setState(patch),
    // An offer goes with the share it offered.
    onCleared: () => {
      if (store.getState().offer?.ticket != null) store.setState({ offer: null });
    },
  });
  const store = createStore<TrayState>()((set, get) => {
    /** Changes the offer unless another has taken its place; answers the changed one. */
    const patchOffer = (offer: TrayOffer, patch: Partial<TrayOffer>): TrayOffer | null => {
      if (get().offer !== offer) return null;
      const next = { ...offer, ...patch };
      set({ offer: next });
      return next;
    };
    const deliver = async (offer: TrayOffer, steps: TrayNearbyOffer, ticket: TransferTicket) => {
      const posted = await outcomeOf(() => steps.post(offer.peer, ticket, offer.path), {
        describe: (error) => trayOfferFailureMessage(deviceLabel(offer.peer), failureText(error)),
      });
      patchOffer(offer, posted.ok ? { status: "sent" } : { status: "failed", error: posted.error });
    };
    return {
      ...NO_OWN_SHARE,
      tab: "transfer",
      peers: [],
      dragOver: false,
      broadcastText: "",
      broadcast: "idle",
      broadcastMissed: [],
      offer: null,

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
        // A changed text goes to every device again.
        if (get().broadcast === "failed") set({ broadcastText: text, broadcast: "idle", broadcastMissed: [] });
        else set({ broadcastText: text });
      },
      async broadcastToNearby() {
        const { broadcastText: text, peers, broadcast, broadcastMissed } = get();
        const targets = broadcast === "failed" ? broadcastMissed : peers;
        if (text.trim() === "" || targets.length === 0 || broadcast === "sending") return;
        clearTimeout(broadcastTimer);
        set({ broadcast: "sending" });
        const sender = deviceName();
        const results = await Promise.all(
          targets.map((peer) => outcomeOf(() => postClip(peer, { text, senderName: sender }, BROADCAST_TIMEOUT_MS))),
        );
        const missed = targets.filter((_, i) => !results[i]?.ok);
        if (missed.length === 0) {
          set({ broadcast: "sent", broadcastMissed: [] });
          broadcastTimer = setTimeout(() => set({ broadcast: "idle", broadcastText: "" }), BROADCAST_SHOWN_MS);
        } else {
          // The text stays, and the devices it did not reach are named and tried again.
          set({ broadcast: "failed", broadcastMissed: missed });
        }
      },
      async offerTo(peer, steps) {
        const running = get().offer;
        if (running?.status === "starting" || running?.status === "sending") return;
        const path = await steps.pick().catch(() => null);
        if (path === null) return;
        offerSteps = steps;
        const starting: TrayOffer = { peer, path, ticket: null, status: "starting", error: null };
        set({ offer: starting });
        const ticket = await get().startShare(path);
        if (ticket === null) {
          const reason = get().error ?? (get().ticket !== null ? ALREADY_SHARING_TEXT : "The file could not be shared.");
          patchOffer(starting, { status: "failed", error: `Could not offer ${pathDisplayName(path)} to ${deviceLabel(peer)}: ${reason}` });
          return;
        }
        const sending = patchOffer(starting, { ticket, status: "sending" });
        if (sending) await deliver(sending, steps, ticket);
      },
      async retryOffer() {
        const { offer, ticket } = get();
        if (!offer || offer.status !== "failed" || offer.ticket === null || offer.ticket !== ticket || !offerSteps) return;
        const sending = patchOffer(offer, { status: "sending", error: null });
        if (sending) await deliver(sending, offerSteps, offer.ticket);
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
