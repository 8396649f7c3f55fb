import { create } from "zustand";
import { persist } from "zustand/middleware";
import { followOtherWindows, localStorageBackend, recordStorage } from "../lib/persisted";

export interface TransferRecord {
  id: string;
  direction: "sent" | "received";
  status: "completed" | "cancelled";
  fileName: string;
  /** Bytes; 0 when the writer has no size. */
  fileSize: number;
  /** Milliseconds; 0 when the writer has no duration. */
  duration: number;
  /** ms since the epoch, when the record was made. */
  timestamp: number;
  /** Where received files were saved. */
  savePath?: string;
}

export type NewTransferRecord = Omit<TransferRecord, "id">;

interface HistoryState {
  /** Newest first. */
  records: TransferRecord[];
  addRecord(record: NewTransferRecord): void;
  clearHistory(): void;
}

export const HISTORY_KEY = "quill_transfer_history";
export const HISTORY_LIMIT = 200;

export const useHistoryStore = create<HistoryState>()(
  persist(
    (set) => ({
      records: [],
      addRecord: (record) =>
        set((state) => ({ records: [{ id: crypto.randomUUID(), ...record }, ...state.records].slice(0, HISTORY_LIMIT) })),
      clearHistory: () => set({ records: [] }),
    }),
    {
      name: HISTORY_KEY,
      version: 0,
      storage: recordStorage<Pick<HistoryState, "records">>(localStorageBackend),
      partialize: (state) => ({ records: state.records }),
    },
  ),
);

followOtherWindows(useHistoryStore, HISTORY_KEY);
