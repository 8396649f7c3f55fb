import type { Unlisten } from "../bridge";
import type { TransferRecord } from "../history";
import { bundleFilesForTransfer, getFileSize, onNativeEvent, readShareEvent, startSharing } from "../commands";
import { getLocalServerPort, onTransferDeclined, stopOwnShare } from "./commands";
import { postOffer } from "./http";
import { declineIsFrom } from "./payloads";
import { failureText, offerName } from "./text";
import type { NearbyOfferItem, NearbyPeer, OfferPhase } from "./types";

// One offer of files to a nearby device: start a share, post its ticket to the
// device's local endpoint and wait for the outcome. The offer stops only the
// share it started itself, and ends on its own outcome alone: the send events
// count only when they name its share's ticket (another share, such as one of
// the Send page, may finish while this offer is still being bundled), and a
// decline only when it comes from the device the offer went to.

/** How long a device may leave an offer unanswered before the offer is withdrawn. */
export const OFFER_ANSWER_TIMEOUT_MS = 120_000;

export interface OfferUpdate {
  phase?: OfferPhase;
  percent?: number;
  /** Bytes per second. */
  speed?: number;
  transferStarted?: boolean;
}

export type OfferOutcome =
  | { kind: "done"; name: string; size: number }
  | { kind: "declined"; by: string }
  | { kind: "failed"; text: string }
  | { kind: "timeout" }
  | { kind: "cancelled" };

export interface OfferRequest {
  peer: NearbyPeer;
  items: NearbyOfferItem[];
  /** The effective device name of this copy. */
  deviceName: string;
  /** Record the time from the start of the offer as the transfer's duration (else 0). */
  recordElapsed: boolean;
  /** Keeps the history record of a delivered offer. */
  addRecord(record: Omit<TransferRecord, "id">): void;
  onUpdate(update: OfferUpdate): void;
  answerTimeoutMs?: number;
}

export interface OfferHandle {
  /** Withdraws the offer; its share is stopped and later events change nothing. */
  cancel(): void;
  readonly outcome: Promise<OfferOutcome>;
}

/** "done:total:speedMilli" read into a percent and a rate; null unless exactly three numbers. */
export function readOfferProgress(payload: unknown): { percent: number; speed: number } | null {
  if (typeof payload !== "string") return null;
  const parts = payload.split(":");
  if (parts.length !== 3) return null;
  const [done, total, speed] = parts.map((part) => Number(part)) as [number, number, number];
  if (![done, total, speed].every(Number.isFinite)) return null;
  return { percent: total > 0 ? Math.min((done / total) * 100, 100) : 0, speed: Math.max(speed, 0) / 1000 };
}

export function startOffer(request: OfferRequest): OfferHandle {
  const { peer, items, deviceName, onUpdate } = request;
  const answerTimeoutMs = request.answerTimeoutMs ?? OFFER_ANSWER_TIMEOUT_MS;
  const startedAt = Date.now();
  const unlisten: Unlisten[] = [];
  let settle: ((outcome: OfferOutcome) => void) | null = null;
  let finished = false;
  let answerTimer: ReturnType<typeof setTimeout> | undefined;
  let ticket: string | null = null;
  // Progress names no share: it is taken once this offer's own share has
  // started, which no other can be then (the program runs one share at a time).
  let ownStarted = false;
  let offeredSize = 0;
  const ours = (payload: unknown) => ticket !== null && readShareEvent(payload) === ticket;

  // The first outcome wins; everything after it is ignored.
  const ended = new Promise<OfferOutcome>((resolve) => {
    settle = (outcome) => {
      if (finished) return;
      finished = true;
      resolve(outcome);
    };
  });
  const end = (outcome: OfferOutcome) => settle?.(outcome);
  const update = (value: OfferUpdate) => {
    if (!finished) onUpdate(value);
  };

  const run = async (): Promise<OfferOutcome> => {
    update({ phase: "preparing", percent: 0, speed: 0, transferStarted: false });
    unlisten.push(
      onTransferDeclined((declined) => {
        if (declineIsFrom(declined, peer)) end({ kind: "declined", by: declined.declinedBy || peer.name });
      }),
      onNativeEvent("quill:transfer-started", (payload) => {
        if (!ours(payload)) return;
        ownStarted = true;
        clearTimeout(answerTimer);
        update({ transferStarted: true });
      }),
      onNativeEvent("quill:transfer-progress", (payload) => {
        const progress = ownStarted ? readOfferProgress(payload) : null;
        if (progress) update(progress);
      }),
      onNativeEvent("quill:transfer-completed", (payload) => {
        if (ours(payload)) end({ kind: "done", name: offerName(items), size: offeredSize });
      }),
      onNativeEvent("quill:transfer-failed", (payload) => {
        if (ours(payload)) end({ kind: "failed", text: "Transfer failed" });
      }),
    );

    const [only] = items;
    const path = items.length === 1 && only ? only.path : await bundleFilesForTransfer(items.map((item) => item.path));
    if (finished) return ended;
    const started = await startSharing(path, deviceName);
    ticket = started;
    if (finished) {
      // Withdrawn while the share was starting: the outcome has run already.
      stopOwnShare(started).catch(() => {});
      return ended;
    }
    offeredSize = await getFileSize(path).catch(() => 0);
    const senderPort = await getLocalServerPort();
    if (finished) return ended;
    update({ phase: "sending" });
    await postOffer(peer, { ticket: started, senderName: deviceName, senderPort, fileName: offerName(items), fileSize: offeredSize });
    if (!finished) answerTimer = setTimeout(() => end({ kind: "timeout" }), answerTimeoutMs);
    return ended;
  };

  run().then(end, (error: unknown) => end({ kind: "failed", text: failureText(error) }));

  const outcome = ended.then((result) => {
    clearTimeout(answerTimer);
    for (const stop of unlisten) stop();
    // A share still being started when the offer ended is stopped once its ticket is known.
    const own = ticket;
    if (own !== null) stopOwnShare(own).catch(() => {});
    if (result.kind === "done") {
      request.addRecord({
        direction: "sent",
        status: "completed",
        fileName: result.name,
        fileSize: result.size,
        duration: request.recordElapsed ? Date.now() - startedAt : 0,
        timestamp: Date.now(),
      });
    }
    return result;
  });

  return { cancel: () => end({ kind: "cancelled" }), outcome };
}
