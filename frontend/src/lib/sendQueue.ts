// The Send page's queue of further items, and the rules by which it moves on.
// Pure: the store in stores/sendQueue.ts keeps the list, the Send page decides
// from the sender's transitions when to call these.

import type { TransferMetadata } from "./completion";
import { baseName } from "./format";
import type { SendViewState } from "./sendView";

export type QueueStatus = "queued" | "active" | "done" | "failed";

export interface QueueItem {
  id: string;
  path: string;
  name: string;
  status: QueueStatus;
}

export const QUEUE_STORAGE_KEY = "quill_transfer_queue";
/** The pause between returning to the idle screen and starting the next item. */
export const QUEUE_ADVANCE_DELAY_MS = 800;

const STATUSES: readonly string[] = ["queued", "active", "done", "failed"];

function isItem(value: unknown): value is QueueItem {
  if (!value || typeof value !== "object") return false;
  const item = value as Record<string, unknown>;
  return (
    typeof item.id === "string" &&
    typeof item.path === "string" &&
    typeof item.name === "string" &&
    typeof item.status === "string" &&
    STATUSES.includes(item.status)
  );
}

/**
 * The list kept in session storage; missing or unreadable gives an empty list.
 * An item left "active" belonged to a page that is gone: it is queued again.
 */
export function parseQueue(text: string | null): QueueItem[] {
  if (!text) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return value.filter(isItem).map((item) => (item.status === "active" ? { ...item, status: "queued" as const } : item));
  } catch {
    return [];
  }
}

/** "q-" and the time in ms; a second item in the same millisecond gets a suffix. */
export function newQueueId(items: readonly QueueItem[], now: number): string {
  const taken = new Set(items.map((item) => item.id));
  const base = `q-${now}`;
  if (!taken.has(base)) return base;
  let n = 2;
  while (taken.has(`${base}-${n}`)) n += 1;
  return `${base}-${n}`;
}

export function addQueueItem(items: readonly QueueItem[], path: string, now: number): QueueItem[] {
  return [...items, { id: newQueueId(items, now), path, name: baseName(path), status: "queued" }];
}

/** The item being sent cannot be removed. */
export function removeQueueItem(items: readonly QueueItem[], id: string): QueueItem[] {
  return items.filter((item) => item.id !== id || item.status === "active");
}

export function clearDoneItems(items: readonly QueueItem[]): QueueItem[] {
  return items.filter((item) => item.status !== "done");
}

export function setItemStatus(items: readonly QueueItem[], id: string, status: QueueStatus): QueueItem[] {
  return items.map((item) => (item.id === id ? { ...item, status } : item));
}

/** How the active item's share ended: delivered, interrupted (send it again later), or never started. */
export type ShareOutcome = "completed" | "interrupted" | "start-failed";

export function settleActiveItem(items: readonly QueueItem[], outcome: ShareOutcome): QueueItem[] {
  const status: QueueStatus = outcome === "completed" ? "done" : outcome === "interrupted" ? "queued" : "failed";
  return items.map((item) => (item.status === "active" ? { ...item, status } : item));
}

export function nextQueuedItem(items: readonly QueueItem[]): QueueItem | undefined {
  return items.find((item) => item.status === "queued");
}

export interface SenderSnapshot {
  viewState: SendViewState;
  transferMetadata: TransferMetadata | null;
}

export interface QueueReaction {
  /** What becomes of the active item. */
  settle: ShareOutcome | null;
  /** The next queued item may start shortly. */
  advance: boolean;
}

/**
 * What a change of the sender's view means for the queue. Only a delivery that
 * was not stopped marks the item done; the next item starts once the user has
 * left the completion screen of such a delivery, never over a new selection.
 */
export function queueReaction(previous: SenderSnapshot, next: SenderSnapshot): QueueReaction {
  const none: QueueReaction = { settle: null, advance: false };
  if (previous.viewState === next.viewState) return none;
  if (next.viewState === "SUCCESS" && next.transferMetadata) {
    return { settle: next.transferMetadata.wasStopped === true ? "interrupted" : "completed", advance: false };
  }
  if (next.viewState !== "IDLE") return none;
  if (previous.viewState === "SHARING" || previous.viewState === "TRANSPORTING") return { settle: "interrupted", advance: false };
  if (previous.viewState === "SUCCESS") {
    const delivered = previous.transferMetadata !== null && previous.transferMetadata.wasStopped !== true;
    return { settle: null, advance: delivered };
  }
  return none;
}
