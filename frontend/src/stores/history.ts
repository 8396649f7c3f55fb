import { create } from "zustand";
import { persist } from "zustand/middleware";
import { followOtherWindows, localStorageBackend, recordStorage } from "../lib/persisted";
import type { TransferRecord } from "../lib/history";

export type { TransferRecord };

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
