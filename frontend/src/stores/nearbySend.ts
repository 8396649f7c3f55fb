import { create } from "zustand";
import { startOffer, type OfferHandle, type OfferOutcome, type OfferUpdate } from "../lib/nearby/offer";
import { addItems, makeItem, sheetFailureMessage, tossFailureMessage } from "../lib/nearby/text";
import type { NearbyItemType, NearbyOfferItem, NearbyPeer, OfferPhase } from "../lib/nearby/types";
import { useHistoryStore, type NewTransferRecord } from "./history";

// Offers to nearby devices from the Nearby page: the list's send sheet and the
// toss view. Both live at module level so an offer that is waiting keeps its
// state when the page is left and shows it again on return.

/** How long the toss view shows a decline before it returns to picking. */
export const TOSS_DECLINE_SHOWN_MS = 3000;

const timeoutMessage = (name: string) => `${name} did not answer. The offer was withdrawn.`;
const addRecord = (record: NewTransferRecord) => useHistoryStore.getState().addRecord(record);

interface OfferFields {
  phase: OfferPhase;
  percent: number;
  /** Bytes per second. */
  speed: number;
  error: string | null;
  items: NearbyOfferItem[];
}

export interface SendSheetState extends OfferFields {
  /** The device whose send sheet is open. */
  selectedPeer: NearbyPeer | null;
  dragOver: boolean;
  /** Name of the offer that finished, for the done view. */
  sentName: string;
  open(peer: NearbyPeer): void;
  /** Closes the sheet, except while an offer runs. */
  close(): void;
  addPaths(paths: string[], type: NearbyItemType): void;
  removeItem(path: string): void;
  clearItems(): void;
  setDragOver(value: boolean): void;
  send(deviceName: string): void;
  cancel(): void;
  sendMore(): void;
}

const busy = (phase: OfferPhase) => phase === "preparing" || phase === "sending";

// The running offer; updates of an offer that is no longer it are dropped.
let sheetOffer: { handle: OfferHandle } | null = null;

const freshSheet = { phase: "idle", percent: 0, speed: 0, error: null, items: [], dragOver: false, sentName: "" } as const;

export const useSendSheetStore = create<SendSheetState>()((set, get) => ({
  ...freshSheet,
  items: [],
  selectedPeer: null,
  open(peer) {
    if (busy(get().phase)) return;
    set({ ...freshSheet, items: [], selectedPeer: peer });
  },
  close() {
    if (busy(get().phase)) return;
    set({ ...freshSheet, items: [], selectedPeer: null });
  },
  addPaths(paths, type) {
    if (busy(get().phase)) return;
    set((s) => ({ items: addItems(s.items, paths.map((path) => makeItem(path, type))), error: null }));
  },
  removeItem(path) {
    if (busy(get().phase)) return;
    set((s) => ({ items: s.items.filter((item) => item.path !== path) }));
  },
  clearItems() {
    if (busy(get().phase)) return;
    set({ items: [] });
  },
  setDragOver(dragOver) {
    set({ dragOver });
  },
  send(deviceName) {
    const { selectedPeer: peer, items, phase } = get();
    if (!peer || items.length === 0 || busy(phase)) return;
    set({ error: null });
    const offer = {} as { handle: OfferHandle };
    sheetOffer = offer;
    offer.handle = startOffer({
      peer,
      items,
      deviceName,
      recordElapsed: true,
      addRecord,
      onUpdate: (update: OfferUpdate) => {
        if (sheetOffer === offer) set(update);
      },
    });
    void offer.handle.outcome.then((outcome: OfferOutcome) => {
      if (sheetOffer !== offer) return;
      sheetOffer = null;
      switch (outcome.kind) {
        case "done":
          set({ phase: "done", sentName: outcome.name });
          break;
        case "cancelled":
          set({ phase: "idle", percent: 0, speed: 0, error: null });
          break;
        case "declined":
          set({ phase: "error", error: `${outcome.by} declined the transfer` });
          break;
        case "timeout":
          set({ phase: "error", error: timeoutMessage(peer.name) });
          break;
        case "failed":
          set({ phase: "error", error: sheetFailureMessage(peer.name, outcome.text) });
          break;
      }
    });
  },
  cancel() {
    sheetOffer?.handle.cancel();
  },
  sendMore() {
    set({ phase: "idle", percent: 0, speed: 0, error: null });
  },
}));

export interface TossState extends OfferFields {
  /** The device of the running offer. */
  target: NearbyPeer | null;
  transferStarted: boolean;
  /** A new pick replaces the items. */
  setPicked(paths: string[], type: NearbyItemType): void;
  clearItems(): void;
  deliver(peer: NearbyPeer, deviceName: string): void;
  cancel(): void;
  dismiss(): void;
}

// The running offer; updates of an offer that is no longer it are dropped.
let tossOffer: { handle: OfferHandle } | null = null;
let declineTimer: ReturnType<typeof setTimeout> | undefined;

export const useTossStore = create<TossState>()((set, get) => ({
  phase: "idle",
  percent: 0,
  speed: 0,
  error: null,
  items: [],
  target: null,
  transferStarted: false,
  setPicked(paths, type) {
    if (paths.length === 0 || get().target) return;
    set({ items: addItems([], paths.map((path) => makeItem(path, type))) });
  },
  clearItems() {
    if (get().target) return;
    set({ items: [] });
  },
  deliver(peer, deviceName) {
    const { items, target } = get();
    if (items.length === 0 || target) return;
    clearTimeout(declineTimer);
    set({ target: peer, phase: "preparing", percent: 0, transferStarted: false, error: null });
    const offer = {} as { handle: OfferHandle };
    tossOffer = offer;
    offer.handle = startOffer({
      peer,
      items,
      deviceName,
      recordElapsed: false,
      addRecord,
      onUpdate: (update: OfferUpdate) => {
        if (tossOffer === offer) set(update);
      },
    });
    void offer.handle.outcome.then((outcome) => {
      if (tossOffer !== offer) return;
      tossOffer = null;
      switch (outcome.kind) {
        case "done":
          set({ items: [], target: null, percent: 0, phase: "idle", transferStarted: false });
          break;
        case "cancelled":
          set({ phase: "idle", target: null, percent: 0, transferStarted: false });
          break;
        case "declined":
          set({ phase: "error", error: `${outcome.by} declined`, target: null, items: [], transferStarted: false });
          declineTimer = setTimeout(() => set({ phase: "idle", error: null }), TOSS_DECLINE_SHOWN_MS);
          break;
        case "timeout":
          set({ phase: "error", error: timeoutMessage(peer.name), target: null, transferStarted: false });
          break;
        case "failed":
          set({ phase: "error", error: tossFailureMessage(peer.name, outcome.text), target: null, transferStarted: false });
          break;
      }
    });
  },
  cancel() {
    tossOffer?.handle.cancel();
  },
  dismiss() {
    clearTimeout(declineTimer);
    set({ phase: "idle", error: null });
  },
}));
