import { create } from "zustand";
import { fetchTicketMetadata, newReceiveId, onNativeEvent, receiveFile, cancelReceive } from "../lib/commands";
import { baseName } from "../lib/format";
import { inboxDone } from "../lib/nearby/commands";
import { postDecline } from "../lib/nearby/http";
import type { ClipPayload } from "../lib/nearby/payloads";
import { readOfferProgress } from "../lib/nearby/offer";
import { failureText } from "../lib/nearby/text";
import type { NearbyReceiveRequest, ReceivedClip } from "../lib/nearby/types";
import { sendSystemNotification } from "./notifications";
import { downloadDir } from "../lib/shell/path";
import { hasTicketPassword } from "../lib/ticketPassword";
import { effectiveDeviceName, useAppSettingStore } from "./settings";
import { useHistoryStore } from "./history";

// Offers and texts that other copies post to this one, and the request dialog's
// state. What is on screen is never replaced: while an offer or a text is shown,
// later ones wait in a short queue. The queue is fair: each sender address has
// at most one waiting, a sender's newer one takes the place of its own older
// one, so a sender that floods cannot push another's offer out. The native side
// keeps the same places and refuses senders once they are taken; the interface
// gives each place back when it is done with it. Accept acts on the offer
// shown, and what is received is described by the ticket itself, not by the
// name and size the sender claimed.

/** How many offers (and, apart, texts) may wait behind the one shown: as many as the native side lets through. */
export const MAX_WAITING = 8;
/**
 * How long an offer or text stays when nobody answers it: the native side gives
 * its place back then. An offer being received, and the text on screen, stay.
 */
export const PLACE_LIFETIME_MS = 120_000;

export const RECEIVE_FAILED_TEXT = "Transfer failed. Try again.";
export const ALREADY_EXISTS_TEXT = "A file with this name already exists in the save folder.";

export interface QueuedRequest extends NearbyReceiveRequest {
  id: number;
  /** ms since the epoch, set on arrival. */
  arrivedAt: number;
}
export interface QueuedClip extends ReceivedClip {
  id: number;
}

export interface RequestDialogState {
  accepted: boolean;
  percent: number;
  /** Bytes per second. */
  speed: number;
  done: boolean;
  error: string | null;
  /** What the ticket itself offers, known once the offer is accepted. */
  preview: { fileName: string; size: number } | null;
  /** Where the files went, shown when done. */
  savedTo: string;
  declining: boolean;
  /** This dialog's own receive_file call is pending. */
  receiving: boolean;
  /** May cancel: its receive is the newest one started since it began. */
  cancellable: boolean;
}

export interface NearbyInboxState {
  /** The first is shown; the others wait. */
  requests: QueuedRequest[];
  clips: QueuedClip[];
  dialog: RequestDialogState;
  /** Takes an offer; false when it was dropped. */
  offerArrived(request: NearbyReceiveRequest): boolean;
  clipArrived(clip: ClipPayload): boolean;
  accept(): Promise<void>;
  decline(): Promise<void>;
  cancelTransfer(): void;
  /** Closes the shown offer without telling its sender (after it is done or failed). */
  closeRequest(): void;
  dismissClip(): void;
  /** Drops the offers and texts nobody answered within PLACE_LIFETIME_MS of `now`. */
  expire(now: number): void;
  /** A receive started somewhere in the application. */
  receiveStarted(): void;
}

const idleDialog: RequestDialogState = {
  accepted: false,
  percent: 0,
  speed: 0,
  done: false,
  error: null,
  preview: null,
  savedTo: "",
  declining: false,
  receiving: false,
  cancellable: false,
};

let nextId = 1;
// Receives announced by "quill:receive-started" since the window started, and
// the count at the moment the dialog's own receive was started.
let receiveStarts = 0;
let ownReceive: { requestId: number; startsBefore: number; receiveId: string } | null = null;

function release(item: { inboxId?: number; senderIp?: string } | undefined, declined = false): void {
  if (item?.inboxId !== undefined) inboxDone(item.inboxId, declined ? (item.senderIp ?? "") : "").catch(() => {});
}

/**
 * The queue after an arrival, the first entry being on screen: a sender's newer
 * arrival replaces its own waiting one, another waits at the end; null when the
 * queue is full. What is replaced or dropped gives its place back.
 */
function arrive<T extends { senderIp: string; inboxId?: number }>(queue: T[], item: T, kind: string): T[] | null {
  const own = item.senderIp === "" ? -1 : queue.findIndex((q, i) => i > 0 && q.senderIp === item.senderIp);
  if (own > 0) {
    release(queue[own]);
    return queue.map((q, i) => (i === own ? item : q));
  }
  if (queue.length > MAX_WAITING) {
    console.warn(`Nearby: ${kind} queue is full; dropped one from ${item.senderIp || "an unknown address"}`);
    release(item);
    return null;
  }
  return [...queue, item];
}

function savedToText(folder: string, custom: boolean): string {
  return custom ? baseName(folder.replace(/[\\/]+$/, "")) || folder : "Downloads";
}

export const useNearbyInboxStore = create<NearbyInboxState>()((set, get) => {
  const isShown = (id: number) => get().requests[0]?.id === id;
  const patchDialog = (id: number, patch: Partial<RequestDialogState>) => {
    if (isShown(id)) set((s) => ({ dialog: { ...s.dialog, ...patch } }));
  };
  const dismissRequest = (id: number, declined = false) => {
    if (!isShown(id)) return;
    if (ownReceive?.requestId === id) ownReceive = null;
    release(get().requests[0], declined);
    set((s) => ({ requests: s.requests.slice(1), dialog: idleDialog }));
  };

  return {
    requests: [],
    clips: [],
    dialog: idleDialog,

    offerArrived(request) {
      const { requests } = get();
      if (requests.some((r) => r.ticket === request.ticket && r.senderIp !== request.senderIp) || requests[0]?.ticket === request.ticket) {
        release(request);
        return false;
      }
      const next = arrive(requests, { ...request, id: nextId++, arrivedAt: Date.now() }, "offer");
      if (!next) return false;
      set({ requests: next });
      return true;
    },

    clipArrived(clip) {
      const next = arrive(get().clips, { ...clip, receivedAt: Date.now(), id: nextId++ }, "text");
      if (!next) return false;
      set({ clips: next });
      return true;
    },

    async accept() {
      const request = get().requests[0];
      const { dialog } = get();
      if (!request || dialog.accepted || dialog.declining || dialog.done) return;
      const id = request.id;
      set({ dialog: { ...idleDialog, accepted: true } });

      // A protected ticket needs its password before anything may contact the sender.
      if (hasTicketPassword(request.ticket)) {
        patchDialog(id, { error: RECEIVE_FAILED_TEXT });
        return;
      }
      let preview: { fileName: string; size: number };
      try {
        const metadata = await fetchTicketMetadata(request.ticket);
        preview = {
          fileName: typeof metadata.file_name === "string" ? metadata.file_name : "",
          size: typeof metadata.size === "number" && metadata.size > 0 ? metadata.size : 0,
        };
      } catch (error) {
        console.error("Failed to read the offered ticket:", error);
        patchDialog(id, { error: RECEIVE_FAILED_TEXT });
        return;
      }
      if (!isShown(id)) return;
      patchDialog(id, { preview });

      const custom = useAppSettingStore.getState().downloadsPath.trim();
      const folder = custom || (await downloadDir().catch(() => ""));
      if (!isShown(id)) return;

      const unlisten = onNativeEvent("quill:receive-progress", (payload) => {
        const progress = readOfferProgress(payload);
        if (progress) patchDialog(id, progress);
      });
      const receiveId = newReceiveId();
      ownReceive = { requestId: id, startsBefore: receiveStarts, receiveId };
      patchDialog(id, { receiving: true, cancellable: true });
      const start = Date.now();
      try {
        await receiveFile(request.ticket, folder, receiveId);
      } catch (error) {
        unlisten();
        if (ownReceive?.requestId === id) ownReceive = null;
        const text = failureText(error);
        if (text.includes("cancelled")) {
          patchDialog(id, { ...idleDialog });
        } else {
          patchDialog(id, { receiving: false, cancellable: false, error: text.includes("already exists") ? ALREADY_EXISTS_TEXT : RECEIVE_FAILED_TEXT });
        }
        return;
      }
      unlisten();
      if (ownReceive?.requestId === id) ownReceive = null;
      const fileName = preview.fileName || "File from nearby";
      useHistoryStore.getState().addRecord({
        direction: "received",
        status: "completed",
        fileName,
        fileSize: preview.size,
        duration: Date.now() - start,
        timestamp: Date.now(),
        savePath: folder,
      });
      void sendSystemNotification({ title: "File received", body: `${fileName} from ${request.senderName}` });
      patchDialog(id, { receiving: false, cancellable: false, done: true, percent: 100, savedTo: savedToText(folder, custom !== "") });
    },

    async decline() {
      const request = get().requests[0];
      const { dialog } = get();
      if (!request || dialog.accepted || dialog.declining) return;
      patchDialog(request.id, { declining: true });
      try {
        await postDecline(request.senderIp, request.senderPort, {
          declinedBy: effectiveDeviceName(useAppSettingStore.getState().deviceName),
        });
      } catch (error) {
        console.error("Failed to send decline notification", error);
      }
      // The native side refuses this sender's offers for a while; one it
      // sent meanwhile is not shown either.
      dismissRequest(request.id, true);
      const later = get().requests.filter((r, i) => i > 0 && request.senderIp !== "" && r.senderIp === request.senderIp);
      if (later.length > 0) {
        later.forEach((r) => release(r));
        set((s) => ({ requests: s.requests.filter((r) => !later.includes(r)) }));
      }
    },

    cancelTransfer() {
      const request = get().requests[0];
      if (!request || !get().dialog.receiving) return;
      // The dialog's own receive, by the id it was started with.
      if (get().dialog.cancellable && ownReceive?.requestId === request.id) {
        cancelReceive(ownReceive.receiveId).catch(() => {});
      }
      dismissRequest(request.id);
    },

    closeRequest() {
      const request = get().requests[0];
      if (!request) return;
      const { dialog } = get();
      // An offer not yet answered is declined, so its sender is not left waiting.
      if (!dialog.accepted) {
        void get().decline();
        return;
      }
      if (dialog.receiving) return;
      dismissRequest(request.id);
    },

    dismissClip() {
      release(get().clips[0]);
      set((s) => ({ clips: s.clips.slice(1) }));
    },

    expire(now) {
      const { requests, clips, dialog } = get();
      const answered = dialog.accepted || dialog.declining;
      const stale = (at: number) => at + PLACE_LIFETIME_MS <= now;
      const keptRequests = requests.filter((r, i) => (i === 0 && answered) || !stale(r.arrivedAt));
      const keptClips = clips.filter((c, i) => i === 0 || !stale(c.receivedAt));
      if (keptRequests.length === requests.length && keptClips.length === clips.length) return;
      for (const r of requests) if (!keptRequests.includes(r)) release(r);
      for (const c of clips) if (!keptClips.includes(c)) release(c);
      if (ownReceive && !keptRequests.some((r) => r.id === ownReceive?.requestId)) ownReceive = null;
      const shownGone = requests[0] !== undefined && keptRequests[0] !== requests[0];
      set({ requests: keptRequests, clips: keptClips, ...(shownGone ? { dialog: idleDialog } : {}) });
    },

    receiveStarted() {
      receiveStarts += 1;
      // Besides its own, one more start means a newer receive exists now.
      if (ownReceive && receiveStarts > ownReceive.startsBefore + 1) {
        const id = ownReceive.requestId;
        patchDialog(id, { cancellable: false });
      }
    },
  };
});
