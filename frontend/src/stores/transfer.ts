import { create } from "zustand";
import type { TransferMetadata } from "../lib/completion";
import type { TransferProgress } from "../lib/progress";

/** The Send screen's state: idle, waiting for a receiver, bytes moving, done. */
export type SendViewState = "IDLE" | "SHARING" | "TRANSPORTING" | "SUCCESS";
export type PathType = "file" | "directory" | null;

export interface AlertDialogState {
  isOpen: boolean;
  title: string;
  description: string;
  type: "info" | "error";
}

interface TransferValues {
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

export interface TransferState extends TransferValues {
  setViewState(value: SendViewState): void;
  setTicket(value: string | null): void;
  setSelectedPath(value: string | null): void;
  setSelectedPaths(value: string[]): void;
  setPathType(value: PathType): void;
  setTransferMetadata(value: TransferMetadata | null): void;
  setTransferProgress(value: TransferProgress | null): void;
  setCurrentFileIndex(value: number): void;
  setTotalFileCount(value: number): void;
  setIsLoading(value: boolean): void;
  setCopySuccess(value: boolean): void;
  setIsBroadcastMode(value: boolean): void;
  setAlertDialog(value: AlertDialogState): void;
  setShareTicket(value: string | null): void;
  /** Nothing selected: no path, no list, no counts. */
  clearSelection(): void;
  /** One item selected in place of whatever was selected before. */
  selectPath(path: string, pathType: PathType): void;
  showAlert(title: string, description: string, type?: "info" | "error"): void;
  closeAlert(): void;
  /** Back to an idle Send screen; the copy flag and the dialog stay. */
  resetToIdle(): void;
  /** Multi-receive: wait for the next receiver with the same ticket. */
  resetForBroadcast(): void;
}

const initialValues: TransferValues = {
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

const noSelection = { selectedPath: null, selectedPaths: [], pathType: null, currentFileIndex: 0, totalFileCount: 0 } as const;

/** The sender's view state, in memory only (one per window). */
export const useTransferStore = create<TransferState>()((set) => ({
  ...initialValues,
  setViewState: (viewState) => set({ viewState }),
  setTicket: (ticket) => set({ ticket }),
  setSelectedPath: (selectedPath) => set({ selectedPath }),
  setSelectedPaths: (selectedPaths) => set({ selectedPaths }),
  setPathType: (pathType) => set({ pathType }),
  setTransferMetadata: (transferMetadata) => set({ transferMetadata }),
  setTransferProgress: (transferProgress) => set({ transferProgress }),
  setCurrentFileIndex: (currentFileIndex) => set({ currentFileIndex }),
  setTotalFileCount: (totalFileCount) => set({ totalFileCount }),
  setIsLoading: (isLoading) => set({ isLoading }),
  setCopySuccess: (copySuccess) => set({ copySuccess }),
  setIsBroadcastMode: (isBroadcastMode) => set({ isBroadcastMode }),
  setAlertDialog: (alertDialog) => set({ alertDialog }),
  setShareTicket: (shareTicket) => set({ shareTicket }),
  clearSelection: () => set({ ...noSelection, selectedPaths: [] }),
  selectPath: (path, pathType) => set({ ...noSelection, selectedPaths: [], selectedPath: path, pathType }),
  showAlert: (title, description, type = "info") =>
    set({ alertDialog: { isOpen: true, title, description, type } }),
  closeAlert: () => set((state) => ({ alertDialog: { ...state.alertDialog, isOpen: false } })),
  resetToIdle: () =>
    set({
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
      isBroadcastMode: false,
      shareTicket: null,
    }),
  resetForBroadcast: () => set({ viewState: "SHARING", transferMetadata: null, transferProgress: null }),
}));
