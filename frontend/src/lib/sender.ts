// The sending side of the main window: starts this window's one share, follows
// the native transfer events through waiting, transporting and done, writes the
// history, and stops the share again. The view state lives in useTransferStore
// (the layout's pill and the transfer page read it too); what only the running
// Send page needs (timers, the latest progress, the speed average) lives here.
//
// Transfer events reach every window and carry no ticket, so this window acts
// only while it holds a share of its own (the store's shareTicket), and checks
// with the shell that the share it holds is still the one the shell runs.

import type { TransferMetadata } from "./completion";
import {
  bundleFilesForTransfer,
  checkPathType,
  compressForTransfer,
  getFileSize,
  onNativeEvent,
  startSharing as startSharingCommand,
  stopSharing as stopSharingCommand,
} from "./commands";
import { errorText } from "./bridge-errors";
import { baseName } from "./format";
import { startForegroundService, stopForegroundService } from "./nativeUtils";
import { nextFileIndex, readProgressEvent, SpeedAverager, type TransferProgress } from "./progress";
import { protectTicket } from "./ticketPassword";
import { checkShare, watchShare } from "../flows/transferTracker";
import { useHistoryStore } from "../stores/history";
import { useAppSettingStore } from "../stores/settings";
import { useTransferStore, type PathType, type TransferState } from "../stores/transfer";

export { SHARE_CHECK_INTERVAL_MS } from "../flows/transferTracker";
const REFRESH_INTERVAL_MS = 50;
const BROADCAST_RESET_MS = 1500;
const COPY_FLAG_MS = 2000;
const COMPLETION_PAUSE_MS = 10;

export type Translate = (key: string) => string;

/** The name shown for a shared item; a bundle folder reads "Multiple Files". */
export function displayNameOf(path: string | null | undefined): string {
  if (!path) return "Unknown";
  const name = baseName(path);
  if (name === "") return "Unknown";
  return name.startsWith(".quillferry-bundle-") ? "Multiple Files" : name;
}

const store = (): TransferState => useTransferStore.getState();
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function logFailure(text: string) {
  return (error: unknown) => console.error(text, error);
}

function endForeground() {
  stopForegroundService().catch(logFailure("Failed to stop foreground service:"));
}

function warnCleanup(error: unknown) {
  console.warn("Background cleanup failed (non-critical):", error);
}

/**
 * One per mounted Send page. `attach` subscribes to the native events and the
 * store and answers the function that undoes it.
 */
export class SenderController {
  private startTime: number | null = null;
  private latest: TransferProgress | null = null;
  private readonly averager = new SpeedAverager(10);
  private stoppedByUser = false;
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  private inFlight = 0;
  private resetTimer: ReturnType<typeof setTimeout> | null = null;
  private mirrorPath: string | null = null;
  private mirrorType: PathType = null;
  // Handlers run one after another in arrival order: a start that is still
  // being checked with the shell must not be overtaken by its own completion.
  private queue: Promise<void> = Promise.resolve();
  private translate: Translate;

  constructor(translate: Translate = (key) => key) {
    this.translate = translate;
    this.remember(store());
  }

  /** The lookup of the alert texts; it follows the language. */
  setTranslate(translate: Translate) {
    this.translate = translate;
  }

  private t(key: string): string {
    return this.translate(key);
  }

  private remember(state: TransferState) {
    if (state.selectedPath) this.mirrorPath = state.selectedPath;
    if (state.pathType) this.mirrorType = state.pathType;
  }

  attach(): () => void {
    const unlisten = [
      onNativeEvent("quill:transfer-started", () => this.enqueue(() => this.onStarted())),
      onNativeEvent("quill:transfer-progress", (payload) => this.enqueue(async () => this.onProgress(payload))),
      onNativeEvent("quill:transfer-completed", () => this.enqueue(() => this.onCompleted())),
      onNativeEvent("quill:transfer-failed", () => this.enqueue(async () => this.onFailed())),
    ];
    const unsubscribe = useTransferStore.subscribe((state, previous) => {
      this.remember(state);
      if (state.isBroadcastMode && !previous.isBroadcastMode) this.inFlight = 0;
    });
    const unwatch = watchShare(() => void this.checkShareStillOurs());
    // A page that comes back to a share it left may find it ended meanwhile.
    void this.checkShareStillOurs();
    return () => {
      for (const stop of unlisten) stop();
      unsubscribe();
      unwatch();
      this.stopRefresh();
      this.stopResetTimer();
    };
  }

  private enqueue(handler: () => Promise<void>) {
    this.queue = this.queue.then(handler).catch(logFailure("Transfer event handler failed:"));
  }

  /** The view of a share that the shell no longer runs is cleared. */
  private async checkShareStillOurs(): Promise<void> {
    const ticket = store().shareTicket;
    if (!ticket || !this.isWaitingOrMoving()) return;
    if ((await checkShare(ticket)) !== "gone") return;
    if (store().shareTicket !== ticket || !this.isWaitingOrMoving()) return;
    this.abandonView();
  }

  private isWaitingOrMoving(): boolean {
    const { viewState } = store();
    return viewState === "SHARING" || viewState === "TRANSPORTING";
  }

  /** Our share ended elsewhere: nothing of ours is left to stop. */
  private abandonView() {
    this.stopRefresh();
    this.stopResetTimer();
    this.latest = null;
    this.startTime = null;
    this.inFlight = 0;
    this.stoppedByUser = false;
    store().resetToIdle();
    endForeground();
  }

  private stopRefresh() {
    if (this.refreshTimer !== null) clearInterval(this.refreshTimer);
    this.refreshTimer = null;
  }

  private stopResetTimer() {
    if (this.resetTimer !== null) clearTimeout(this.resetTimer);
    this.resetTimer = null;
  }

  private startRefresh() {
    this.stopRefresh();
    this.refreshTimer = setInterval(() => {
      if (this.latest && store().viewState === "TRANSPORTING") store().setTransferProgress(this.latest);
    }, REFRESH_INTERVAL_MS);
  }

  private async onStarted(): Promise<void> {
    const ticket = store().shareTicket;
    if (!ticket) return;
    // Without an answer the share is taken to be ours, as it was a moment ago.
    if ((await checkShare(ticket)) === "gone") {
      // The shell runs another share than ours: these events are not ours.
      if (store().shareTicket === ticket) this.abandonView();
      return;
    }
    if (store().shareTicket !== ticket) return;

    startForegroundService().catch(logFailure("Failed to start foreground service:"));
    this.startTime = Date.now();
    this.latest = null;
    this.averager.reset();

    const state = store();
    if (state.isBroadcastMode) {
      if (this.inFlight > 0) return;
      this.inFlight = 1;
      this.stopResetTimer();
      this.latest = null;
      state.setTransferProgress(null);
      state.setTransferMetadata(null);
      this.stoppedByUser = false;
      return;
    }
    if (state.viewState !== "TRANSPORTING") {
      useTransferStore.setState({ viewState: "TRANSPORTING", transferProgress: null, transferMetadata: null });
      this.stoppedByUser = false;
      this.startRefresh();
    }
  }

  private onProgress(payload: unknown) {
    if (!store().shareTicket) return;
    const record = readProgressEvent(payload, this.averager);
    if (!record) return;
    const { currentFileIndex, totalFileCount, setCurrentFileIndex } = store();
    const index = nextFileIndex(this.latest, record.bytesTransferred, currentFileIndex, totalFileCount);
    if (index !== currentFileIndex) setCurrentFileIndex(index);
    this.latest = record;
  }

  /** Completion and failure count only for a live share of ours that the user has not stopped. */
  private endIgnored(): boolean {
    const state = store();
    return this.stoppedByUser || state.viewState === "IDLE" || !state.selectedPath || !state.shareTicket;
  }

  private async onCompleted(): Promise<void> {
    if (this.endIgnored()) return;
    this.stopRefresh();
    if (this.latest) store().setTransferProgress(this.latest);
    await sleep(COMPLETION_PAUSE_MS);
    if (this.endIgnored()) return;

    const now = Date.now();
    const duration = this.startTime === null ? 0 : now - this.startTime;
    const path = store().selectedPath ?? this.mirrorPath;
    const name = displayNameOf(path);
    const size = this.latest?.totalBytes ?? 0;
    const kind = store().pathType ?? this.mirrorType;

    if (store().isBroadcastMode) {
      if (this.inFlight <= 0) return;
      this.inFlight -= 1;
      this.stopRefresh();
      this.latest = null;
      this.stopResetTimer();
      this.resetTimer = setTimeout(() => {
        this.resetTimer = null;
        this.inFlight = 0;
        store().resetForBroadcast();
        this.latest = null;
        this.startTime = null;
      }, BROADCAST_RESET_MS);
      return;
    }

    const record: TransferMetadata = {
      fileName: name,
      fileSize: size,
      duration,
      startTime: this.startTime ?? now,
      endTime: now,
      pathType: kind,
    };
    const ticket = store().shareTicket;
    useTransferStore.setState({ transferMetadata: record, viewState: "SUCCESS", transferProgress: null, shareTicket: null });
    endForeground();
    if (ticket) stopSharingCommand(ticket).catch(() => {});
    // The content's own size (a folder's, not its archive's) for the screen and
    // History alike; the bytes sent when it cannot be read.
    let contentSize = size;
    if (path) {
      try {
        contentSize = await getFileSize(path);
        // The user may have left the completion screen meanwhile.
        if (store().transferMetadata === record) store().setTransferMetadata({ ...record, fileSize: contentSize });
      } catch (error) {
        console.error("[useSender] transfer-completed: failed to get file size:", error);
      }
    }
    useHistoryStore.getState().addRecord({ direction: "sent", status: "completed", fileName: name, fileSize: contentSize, duration, timestamp: now });
  }

  private async onFailed(): Promise<void> {
    if (this.endIgnored()) return;
    this.stopRefresh();
    if (store().isBroadcastMode) {
      store().resetForBroadcast();
      this.latest = null;
      this.startTime = null;
      return;
    }
    endForeground();
    const now = Date.now();
    const duration = this.startTime === null ? 0 : now - this.startTime;
    const name = displayNameOf(store().selectedPath ?? this.mirrorPath);
    const record: TransferMetadata = {
      fileName: name,
      fileSize: 0,
      duration,
      startTime: this.startTime ?? now,
      endTime: now,
      wasStopped: true,
      pathType: store().pathType ?? this.mirrorType,
    };
    // The share itself stays until the user leaves the completion screen.
    useTransferStore.setState({ transferMetadata: record, viewState: "SUCCESS", transferProgress: null });
    useHistoryStore.getState().addRecord({ direction: "sent", status: "cancelled", fileName: name, fileSize: 0, duration, timestamp: now });
  }

  /** One item in place of the current selection; its kind is asked of the shell unless given. */
  async handleFileSelect(path: string, kind?: "file" | "directory"): Promise<void> {
    if (kind) {
      store().selectPath(path, kind);
      return;
    }
    store().selectPath(path, null);
    let answer: PathType = null;
    try {
      answer = await checkPathType(path);
    } catch (error) {
      console.error("Failed to check path type:", error);
    }
    if (store().selectedPath === path && store().selectedPaths.length === 0) store().setPathType(answer);
  }

  handleMultiSelect(paths: string[]) {
    useTransferStore.setState({
      selectedPaths: paths,
      selectedPath: paths[0] ?? null,
      pathType: paths.length > 0 ? "file" : null,
      totalFileCount: paths.length,
      currentFileIndex: 0,
    });
  }

  clearSelectedPath() {
    store().clearSelection();
  }

  /** Answers whether a share now waits for a receiver. */
  async startSharing(password?: string): Promise<boolean> {
    const { selectedPath, selectedPaths } = store();
    if (!selectedPath) return false;

    useTransferStore.setState({ viewState: "IDLE", transferMetadata: null, transferProgress: null, isLoading: true });
    this.startTime = null;
    this.latest = null;
    this.stoppedByUser = false;
    this.inFlight = 0;
    this.stopRefresh();
    this.stopResetTimer();

    let answered: string | null = null;
    try {
      let sharedPath = selectedPath;
      if (selectedPaths.length > 1) {
        sharedPath = await bundleFilesForTransfer(selectedPaths);
        useTransferStore.setState({
          selectedPath: sharedPath,
          pathType: "directory",
          totalFileCount: selectedPaths.length,
          currentFileIndex: 0,
        });
      }
      if (store().pathType === "directory" && selectedPaths.length <= 1) {
        try {
          sharedPath = await compressForTransfer(sharedPath);
        } catch {
          // An unpacked folder shares as well; packing only saves time on the wire.
        }
      }
      const deviceName = useAppSettingStore.getState().deviceName;
      answered = await startSharingCommand(sharedPath, deviceName === "" ? undefined : deviceName);
      store().setShareTicket(answered);
      const shown = password ? await protectTicket(answered, password) : answered;
      useTransferStore.setState({ ticket: shown, viewState: "SHARING" });
      return true;
    } catch (error) {
      console.error("[useShareSession] startSharing failed:", error);
      if (answered !== null) {
        // A share nobody can be told about must not hold the one share slot.
        store().setShareTicket(null);
        stopSharingCommand(answered).catch(warnCleanup);
      }
      store().showAlert(this.t("common:errors.sharingFailed"), `${this.t("common:errors.sharingFailedDesc")}: ${errorText(error)}`, "error");
      return false;
    } finally {
      store().setIsLoading(false);
    }
  }

  /** Stop, leave the completion screen, or end a multi-receive share; the same for every caller. */
  async stopSharing(): Promise<void> {
    try {
      const state = store();
      const wasBroadcast = state.isBroadcastMode;
      const ticket = state.shareTicket;
      state.setIsBroadcastMode(false);

      if (wasBroadcast) {
        this.stoppedByUser = true;
        this.stopRefresh();
        this.stopResetTimer();
        this.latest = null;
        this.startTime = null;
        this.inFlight = 0;
        store().resetToIdle();
        endForeground();
        if (ticket) await stopSharingCommand(ticket).catch(() => {});
        return;
      }

      const during = state.viewState === "TRANSPORTING" && (!state.transferMetadata || state.transferMetadata.wasStopped !== true);
      const path = state.selectedPath ?? this.mirrorPath;

      if (during && path) {
        this.stoppedByUser = true;
        this.stopRefresh();
        endForeground();
        const now = Date.now();
        const name = displayNameOf(path);
        useTransferStore.setState({
          transferMetadata: {
            fileName: name,
            fileSize: 0,
            duration: 0,
            startTime: this.startTime ?? now,
            endTime: now,
            wasStopped: true,
            pathType: state.pathType ?? this.mirrorType,
          },
          viewState: "SUCCESS",
        });
        useHistoryStore.getState().addRecord({ direction: "sent", status: "cancelled", fileName: name, fileSize: 0, duration: 0, timestamp: now });
        if (ticket) stopSharingCommand(ticket).catch(warnCleanup);
        useTransferStore.setState({ ticket: null, selectedPath: null, pathType: null, transferProgress: null, shareTicket: null });
        this.startTime = null;
        return;
      }

      // Waiting for a receiver, on the completion screen, or nothing running.
      if (ticket) stopSharingCommand(ticket).catch(warnCleanup);
      this.stoppedByUser = false;
      store().resetToIdle();
      this.startTime = null;
      endForeground();
    } catch (error) {
      console.error("Failed to stop sharing:", error);
      store().showAlert(this.t("common:errors.stopSharingFailed"), `${this.t("common:errors.stopSharingFailedDesc")}: ${errorText(error)}`, "error");
    }
  }

  async copyTicket(): Promise<void> {
    const { ticket } = store();
    if (!ticket) return;
    try {
      await navigator.clipboard.writeText(ticket);
      store().setCopySuccess(true);
      setTimeout(() => store().setCopySuccess(false), COPY_FLAG_MS);
    } catch (error) {
      console.error("Failed to copy ticket:", error);
      store().showAlert(this.t("common:errors.copyFailed"), `${this.t("common:errors.copyFailedDesc")}: ${errorText(error)}`, "error");
    }
  }
}
