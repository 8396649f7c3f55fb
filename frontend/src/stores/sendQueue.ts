import { create } from "zustand";
import {
  addQueueItem,
  clearDoneItems,
  parseQueue,
  QUEUE_STORAGE_KEY,
  removeQueueItem,
  setItemStatus,
  settleActiveItem,
  type QueueItem,
  type ShareOutcome,
} from "../lib/sendQueue";

// The Send page's queue, kept in the window's session storage so that it
// survives a reload and visits to other sections, but not the application.

function readStored(): QueueItem[] {
  try {
    return parseQueue(sessionStorage.getItem(QUEUE_STORAGE_KEY));
  } catch {
    return [];
  }
}

function writeStored(items: QueueItem[]) {
  try {
    sessionStorage.setItem(QUEUE_STORAGE_KEY, JSON.stringify(items));
  } catch (error) {
    console.error("Failed to save transfer queue:", error);
  }
}

interface SendQueueState {
  items: QueueItem[];
  add(path: string): void;
  remove(id: string): void;
  clearDone(): void;
  /** The item is being sent now. */
  activate(id: string): void;
  settleActive(outcome: ShareOutcome): void;
  /** Reads the list again from session storage. */
  reload(): void;
}

export const useSendQueueStore = create<SendQueueState>()((set, get) => {
  const update = (items: QueueItem[]) => {
    set({ items });
    writeStored(items);
  };
  return {
    items: readStored(),
    add: (path) => update(addQueueItem(get().items, path, Date.now())),
    remove: (id) => update(removeQueueItem(get().items, id)),
    clearDone: () => update(clearDoneItems(get().items)),
    activate: (id) => update(setItemStatus(get().items, id, "active")),
    settleActive: (outcome) => {
      if (get().items.some((item) => item.status === "active")) update(settleActiveItem(get().items, outcome));
    },
    reload: () => set({ items: readStored() }),
  };
});
