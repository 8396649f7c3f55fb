import { create } from "zustand";
import { ReceiverController } from "../flows/receiverController";
import { baseName } from "../lib/format";
import { inboxDone } from "../lib/nearby/commands";
import { postDecline, RefusedError } from "../lib/nearby/http";
import type { ClipPayload } from "../lib/nearby/payloads";
import type { NearbyReceiveRequest, ReceivedClip } from "../lib/nearby/types";
import { outcomeOf } from "../lib/outcome";
import { peerText } from "../lib/peerText";
import { downloadDir } from "../lib/shell/path";
import { hasTicketPassword } from "../lib/ticketPassword";
import { effectiveDeviceName, useAppSettingStore } from "./settings";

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

/** Why a decline did not reach the offer's sender, which then still waits for an answer. */
export function declineNotDeliveredText(senderName: string, error: unknown): string {
  const why = error instanceof RefusedError ? error.message : `${peerText(senderName) || "The sender"} could not be reached.`;
  return `Decline not delivered. ${why}`;
}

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
  /** The user declined, but the sender was not told; the offer stays until it is tried again or closed. */
  declineError: string | null;
  /** This dialog's own receive runs. */
  receiving: boolean;
  /** May cancel: its receive runs (it is cancelled by its own id). */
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
  declineError: null,
  receiving: false,
  cancellable: false,
};

let nextId = 1;
// The receive of the offer shown, while it runs.
let running: { requestId: number; receiver: ReceiverController } | null = null;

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
    release(get().requests[0], declined);
    set((s) => ({ requests: s.requests.slice(1), dialog: idleDialog }));
  };
  // The native side refuses a declined sender's offers for a while; one it
  // sent meanwhile is not shown either.
  const closeDeclined = (request: QueuedRequest) => {
    dismissRequest(request.id, true);
    const later = get().requests.filter((r, i) => i > 0 && request.senderIp !== "" && r.senderIp === request.senderIp);
    if (later.length > 0) {
      later.forEach((r) => release(r));
      set((s) => ({ requests: s.requests.filter((r) => !later.includes(r)) }));
    }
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
      const custom = useAppSettingStore.getState().downloadsPath.trim();
      // The receive flow of the Receive screen, given the offer's ticket: the
      // same check and preview, progress of its own receive only, stall watch,
      // failure messages by kind, history record and cancel by id.
      const receiver = new ReceiverController({
        findFolder: async () => custom || (await downloadDir()),
        completedNotification: (fileName) => ({ title: "File received", body: `${fileName} from ${request.senderName}` }),
      });
      running = { requestId: id, receiver };
      await new Promise<void>((resolve) => {
        let pressed = false;
        let wasReceiving = false;
        const press = (preview: RequestDialogState["preview"]) => {
          pressed = true;
          patchDialog(id, { preview, receiving: true, cancellable: true });
          void receiver.handleReceive();
        };
        const finish = (patch: Partial<RequestDialogState>) => {
          unsubscribe();
          receiver.stop();
          if (running?.receiver === receiver) running = null;
          patchDialog(id, patch);
          resolve();
        };
        const follow = () => {
          const s = receiver.getState();
          if (!pressed) {
            if (s.previewMetadata) press({ fileName: s.previewMetadata.fileName, size: s.previewMetadata.size });
            else if (s.ticketState === "invalid" || (s.ticketProblem !== null && !s.isPreviewLoading)) finish({ error: s.ticketProblem ?? RECEIVE_FAILED_TEXT });
            // The ticket could not be checked: the receive itself says what is wrong.
            else if (s.ticketState === "valid" && !s.isPreviewLoading) press(null);
            return;
          }
          if (s.isReceiving) {
            wasReceiving = true;
            if (s.transferProgress) patchDialog(id, { percent: s.transferProgress.percentage, speed: s.transferProgress.speedBps });
          } else if (s.isCompleted) {
            const folder = s.transferMetadata?.downloadPath ?? s.savePath;
            patchDialog(id, { preview: get().dialog.preview ?? { fileName: s.transferMetadata?.fileName ?? "", size: s.transferMetadata?.fileSize ?? 0 } });
            finish({ receiving: false, cancellable: false, done: true, percent: 100, savedTo: savedToText(folder, custom !== "") });
          } else if (s.alertDialog.isOpen) {
            finish({ receiving: false, cancellable: false, error: s.alertDialog.description });
          } else if (wasReceiving) {
            // Cancelled: the dialog, if still shown, returns to the offer.
            finish({ ...idleDialog });
          }
        };
        const unsubscribe = receiver.subscribe(follow);
        receiver.start();
        receiver.handleTicketChange(request.ticket);
      });
    },

    async decline() {
      const request = get().requests[0];
      const { dialog } = get();
      if (!request || dialog.accepted || dialog.declining) return;
      patchDialog(request.id, { declining: true, declineError: null });
      const told = await outcomeOf(
        () => postDecline(request.senderIp, request.senderPort, { declinedBy: effectiveDeviceName(useAppSettingStore.getState().deviceName) }),
        {
          describe: (error) => {
            console.error("Failed to send decline notification", error);
            return declineNotDeliveredText(request.senderName, error);
          },
        },
      );
      // A sender that was not told keeps waiting: say so, and keep the offer
      // until the decline is tried again or the offer is closed.
      if (!told.ok) patchDialog(request.id, { declining: false, declineError: told.error });
      else closeDeclined(request);
    },

    cancelTransfer() {
      const request = get().requests[0];
      if (!request || !get().dialog.receiving) return;
      // The dialog's own receive, by the id it was started with.
      if (running?.requestId === request.id) running.receiver.resetForNewTransfer();
      dismissRequest(request.id);
    },

    closeRequest() {
      const request = get().requests[0];
      if (!request) return;
      const { dialog } = get();
      // An offer not yet answered is declined, so its sender is not left waiting;
      // once a decline could not be delivered, closing gives up telling the sender.
      if (!dialog.accepted) {
        if (dialog.declineError !== null) closeDeclined(request);
        else void get().decline();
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
      const answered = dialog.accepted || dialog.declining || dialog.declineError !== null;
      const stale = (at: number) => at + PLACE_LIFETIME_MS <= now;
      const keptRequests = requests.filter((r, i) => (i === 0 && answered) || !stale(r.arrivedAt));
      const keptClips = clips.filter((c, i) => i === 0 || !stale(c.receivedAt));
      if (keptRequests.length === requests.length && keptClips.length === clips.length) return;
      for (const r of requests) if (!keptRequests.includes(r)) release(r);
      for (const c of clips) if (!keptClips.includes(c)) release(c);
      const shownGone = requests[0] !== undefined && keptRequests[0] !== requests[0];
      set({ requests: keptRequests, clips: keptClips, ...(shownGone ? { dialog: idleDialog } : {}) });
    },
  };
});
