import { create } from "zustand";
import type { TransferMetadata } from "../lib/completion";
import type { TransferProgress } from "../lib/progress";
import type { PathType, SendViewState } from "../lib/sendView";

export type { PathType, SendViewState } from "../lib/sendView";

export interface AlertDialogState {
  isOpen: boolean;
  title: string;
  description: string;
  type: "info" | "error";
}

export interface TransferValues {
  viewState: SendViewState;
  /** As shown and passed on: the locked form when a password was set. */
  ticket: string | null;
  /** The item to share; after bundling, the bundle folder. */
  selectedPath: string | null;
  /** The picked items when more than one was picked. */
  selectedPaths: string[];
  pathType: PathType;
  transferMetadata: TransferMetadata | null;
  transferProgress: TransferProgress | null;
  currentFileIndex: number;
  totalFileCount: number;
  isLoading: boolean;
  copySuccess: boolean;
  isBroadcastMode: boolean;
  alertDialog: AlertDialogState;
  /**
   * The ticket exactly as this window's own share answered it (never the locked
   * form), while that share runs: the transfer events carry no ticket, so this
   * is how the window knows a share is its own, and what it names when it stops it.
   */
  shareTicket: string | null;
}

// The transitions of the Send screen's view that anyone may ask for. Each
// answers what changes; the store's methods and the send flow both use them.

const noSelection = { selectedPath: null, selectedPaths: [], pathType: null, currentFileIndex: 0, totalFileCount: 0 } as const;

/** Nothing selected: no path, no list, no counts. */
export const clearedSelection = (): Partial<TransferValues> => ({ ...noSelection, selectedPaths: [] });

/** One item selected in place of whatever was selected before. */
export const selectedOne = (path: string, pathType: PathType): Partial<TransferValues> => ({ ...noSelection, selectedPaths: [], selectedPath: path, pathType });

/** Several items selected; they go as one bundle. */
export const selectedMany = (paths: string[]): Partial<TransferValues> => ({
  selectedPaths: paths,
  selectedPath: paths[0] ?? null,
  pathType: paths.length > 0 ? "file" : null,
  totalFileCount: paths.length,
  currentFileIndex: 0,
});

export const alertShown = (title: string, description: string, type: "info" | "error" = "info"): Partial<TransferValues> => ({
  alertDialog: { isOpen: true, title, description, type },
});

/** Back to an idle Send screen; the copy flag and the dialog stay. */
export const idleView = (): Partial<TransferValues> => ({
  viewState: "IDLE",
  ticket: null,
  ...clearedSelection(),
  transferMetadata: null,
  transferProgress: null,
  isLoading: false,
  isBroadcastMode: false,
  shareTicket: null,
});

/** Multi-receive: wait for the next receiver with the same ticket. */
export const waitingForNextReceiver = (): Partial<TransferValues> => ({ viewState: "SHARING", transferMetadata: null, transferProgress: null });

export interface TransferState extends TransferValues {
  clearSelection(): void;
  selectPath(path: string, pathType: PathType): void;
  showAlert(title: string, description: string, type?: "info" | "error"): void;
  closeAlert(): void;
  /** Multi-receive on or off: a share in this mode stays for the next receiver. */
  chooseBroadcastMode(on: boolean): void;
  /** The ticket was copied (true), and the flag's time ended (false). */
  markCopied(on: boolean): void;
  resetToIdle(): void;
  resetForBroadcast(): void;
}

export const initialTransferValues: TransferValues = {
  viewState: "IDLE",
  ticket: null,
  selectedPath: null,
  selectedPaths: [],
  pathType: null,
  transferMetadata: null,
  transferProgress: null,
  currentFileIndex: 0,
  totalFileCount: 0,
  isLoading: false,
  copySuccess: false,
  isBroadcastMode: false,
  alertDialog: { isOpen: false, title: "", description: "", type: "info" },
  shareTicket: null,
};

/**
 * The sender's view state, in memory only (one per window). The send flow
 * (flows/sender.ts) writes the view its reducer answers; everyone else changes
 * it only through the transitions above.
 */
export const useTransferStore = create<TransferState>()((set) => ({
  ...initialTransferValues,
  clearSelection: () => set(clearedSelection()),
  selectPath: (path, pathType) => set(selectedOne(path, pathType)),
  showAlert: (title, description, type) => set(alertShown(title, description, type)),
  closeAlert: () => set((state) => ({ alertDialog: { ...state.alertDialog, isOpen: false } })),
  chooseBroadcastMode: (isBroadcastMode) => set({ isBroadcastMode }),
  markCopied: (copySuccess) => set({ copySuccess }),
  resetToIdle: () => set(idleView()),
  resetForBroadcast: () => set(waitingForNextReceiver()),
}));

