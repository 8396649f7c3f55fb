import { errorText } from "./bridge-errors";
import { bundleFilesForTransfer, getSharingStatus, startSharing, stopSharing, type TransferTicket } from "./commands";
import { watchOwnShare } from "../flows/transferTracker";

// A share started from one of the small windows (tray popup, drop zone).
//
// The program holds one share at a time, but several windows can start and stop
// it. A window therefore only ever speaks for the share whose ticket it was
// answered: it stops that share by its ticket, and it drops its view of it as
// soon as the program no longer answers that ticket as the running share.

/** The native refusal while a share runs; also used when we find that out first. */
export const ALREADY_SHARING_TEXT = "Already sharing a file. Please stop current share first.";

// Whether the share still runs is decided where every window decides whose transfer an event is.
export { SHARE_CHECK_INTERVAL_MS, watchOwnShare } from "../flows/transferTracker";

/** The name shown for a path: its last component, or the whole path when that is empty. */
export function pathDisplayName(path: string): string {
  const last = path.replace(/\\/g, "/").split("/").pop() ?? "";
  return last === "" ? path : last;
}

/** The label of a share of these items: one item's name, or "N files". */
export function shareLabel(paths: readonly string[]): string {
  const [only] = paths;
  return paths.length === 1 && only !== undefined ? pathDisplayName(only) : `${paths.length} files`;
}

/**
 * Shares dropped or picked items: one item as it is, several through a bundle
 * folder. Rejects with the failure's text.
 */
export async function shareItems(paths: readonly string[], deviceName: string): Promise<TransferTicket> {
  const [first] = paths;
  if (first === undefined) throw new Error("Nothing to share");
  if (paths.length === 1) return startSharing(first, deviceName);
  // Bundling copies every item into a folder that nothing removes later. When a
  // share already runs the start would be refused anyway, so the copy is spared.
  const running = await getSharingStatus().catch(() => null);
  if (running !== null) throw new Error(ALREADY_SHARING_TEXT);
  const bundle = await bundleFilesForTransfer([...paths]);
  return startSharing(bundle, deviceName);
}

/** Writes a text to the system clipboard through the webview; false when it could not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** What a window shows of the share it started. */
export interface OwnShareView {
  /** The ticket this window's start was answered; null: this window holds no share. */
  ticket: TransferTicket | null;
  /** Dropped or picked items are being turned into a share. */
  processing: boolean;
  /** This window's share is being stopped. */
  stopping: boolean;
  /** The ticket was just copied. */
  copied: boolean;
  /** Why the user's last action on the share failed, in words to show. */
  error: string | null;
}

export const NO_OWN_SHARE: OwnShareView = { ticket: null, processing: false, stopping: false, copied: false, error: null };

export const COPIED_MS = 2000;
export const COPY_FAILED_TEXT = "Could not copy the transfer code to the clipboard.";

export interface OwnShareOptions {
  /** The device name the share carries, read when a share starts. */
  deviceName: () => string;
  /** Receives every change of the view. */
  update: (patch: Partial<OwnShareView>) => void;
  /** A share of these items now belongs to this window. */
  onStarted?: (ticket: TransferTicket, paths: readonly string[]) => void;
  /** This window no longer holds a share (stopped here or ended elsewhere). */
  onCleared?: () => void;
  /** Shown errors disappear after this long; absent: until the next action. */
  errorMs?: number;
}

export interface OwnShare {
  /** Shares the items; a second call while one runs, or while a share is held, does nothing. */
  share(paths: readonly string[]): Promise<TransferTicket | null>;
  /** Stops this window's share, and only it; true once the window holds none. */
  stop(): Promise<boolean>;
  copy(): Promise<void>;
  clearError(): void;
  /** Stops timers and watching; the share itself keeps running. */
  dispose(): void;
}

/** The life of the one share a window may hold, apart from how the window draws it. */
export function createOwnShare(options: OwnShareOptions): OwnShare {
  let ticket: TransferTicket | null = null;
  let busy = false;
  let stopping = false;
  let unwatch: (() => void) | null = null;
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;
  let errorTimer: ReturnType<typeof setTimeout> | undefined;

  const showError = (text: string) => {
    clearTimeout(errorTimer);
    options.update({ error: text });
    if (options.errorMs !== undefined) errorTimer = setTimeout(() => options.update({ error: null }), options.errorMs);
  };
  const clearError = () => {
    clearTimeout(errorTimer);
    options.update({ error: null });
  };
  const release = () => {
    unwatch?.();
    unwatch = null;
    clearTimeout(copiedTimer);
    ticket = null;
    options.update({ ticket: null, stopping: false, copied: false });
    options.onCleared?.();
  };

  return {
    async share(paths) {
      if (paths.length === 0 || busy || stopping || ticket !== null) return null;
      busy = true;
      clearError();
      options.update({ processing: true });
      try {
        const answer = await shareItems(paths, options.deviceName());
        ticket = answer;
        unwatch = watchOwnShare(answer, () => {
          unwatch = null;
          if (ticket === answer) release();
        });
        options.update({ ticket: answer });
        options.onStarted?.(answer, paths);
        return answer;
      } catch (error) {
        console.error("Failed to share dropped files:", error);
        showError(errorText(error));
        return null;
      } finally {
        busy = false;
        options.update({ processing: false });
      }
    },
    async stop() {
      if (ticket === null) return true;
      if (stopping) return false;
      stopping = true;
      clearError();
      options.update({ stopping: true });
      const own = ticket;
      try {
        await stopSharing(own);
        stopping = false;
        if (ticket === own) release();
        return true;
      } catch (error) {
        console.error("Failed to stop sharing:", error);
        stopping = false;
        options.update({ stopping: false });
        showError(errorText(error));
        return false;
      }
    },
    async copy() {
      if (ticket === null) return;
      if (await copyText(ticket)) {
        clearTimeout(copiedTimer);
        options.update({ copied: true });
        copiedTimer = setTimeout(() => options.update({ copied: false }), COPIED_MS);
      } else {
        showError(COPY_FAILED_TEXT);
      }
    },
    clearError,
    dispose() {
      unwatch?.();
      unwatch = null;
      clearTimeout(copiedTimer);
      clearTimeout(errorTimer);
    },
  };
}
