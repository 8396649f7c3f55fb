import { errorText, kindOf } from "../../lib/bridge-errors";
import type { DownloadEvent, UpdateInfo } from "../../lib/shell/updater";

/** "no-feed": this build has no update feed to ask; a note, not a failure. */
export type UpdateStatus = "idle" | "checking" | "up-to-date" | "no-feed" | "error" | "available" | "downloading";

export interface UpdateState {
  status: UpdateStatus;
  errorText: string;
  /** What failed: the check, or the install of an offered update (the check itself went well then). */
  failedStep: "check" | "install";
  /** The update found by the last check; kept after "Later" but offered only by a new check. */
  update: UpdateInfo | null;
  percent: number;
}

export interface UpdaterServices {
  check(): Promise<UpdateInfo | null>;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
  relaunch(): Promise<void>;
}

export const UP_TO_DATE_MS = 3000;
export const ERROR_MS = 4000;

export const INITIAL_UPDATE_STATE: UpdateState = { status: "idle", errorText: "", failedStep: "check", update: null, percent: 0 };

export interface UpdateController {
  getState(): UpdateState;
  subscribe(listener: () => void): () => void;
  /** Asks the feed; ignored while an update is being installed or its failure is shown. */
  check(): Promise<void>;
  /** Installs the offered update and restarts; only from the offer itself. */
  install(): Promise<void>;
  /** Back to the button: "Later" on an offer, "Dismiss" on a failure. */
  toIdle(): void;
  /** Drops the pending return to "idle" (the panel is leaving); the controller stays usable. */
  clearTimer(): void;
}

/**
 * The update panel's states. A transient state ("up-to-date", "error") returns
 * to "idle" after a while, but only if nothing else happened meanwhile: every
 * transition retires the pending timer, so a late timer can never hide an offer
 * or reopen the button in the middle of a download.
 */
export function createUpdateController(services: UpdaterServices): UpdateController {
  let state = INITIAL_UPDATE_STATE;
  const listeners = new Set<() => void>();
  let timer: ReturnType<typeof setTimeout> | undefined;

  function clearTimer(): void {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  }

  function set(next: Partial<UpdateState>, idleAfterMs?: number): void {
    clearTimer();
    state = { ...state, ...next };
    if (idleAfterMs !== undefined) {
      timer = setTimeout(() => {
        timer = undefined;
        set({ status: "idle" });
      }, idleAfterMs);
    }
    for (const listener of [...listeners]) listener();
  }

  function fail(error: unknown, failedStep: UpdateState["failedStep"]): void {
    set({ status: "error", errorText: errorText(error), failedStep }, ERROR_MS);
  }

  const installing = () => state.status === "downloading";
  // A failed install stays on screen until it times out or is dismissed: a
  // check arriving meanwhile (the start-up check's trigger) would otherwise
  // replace it within moments and the user would never see why nothing was installed.
  const installOwnsPanel = () => installing() || (state.status === "error" && state.failedStep === "install");

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async check() {
      if (installOwnsPanel()) return;
      set({ status: "checking", errorText: "" });
      try {
        const update = await services.check();
        // An install started from an earlier offer owns the panel until it ends.
        if (installOwnsPanel()) return;
        if (update) set({ status: "available", update });
        else set({ status: "up-to-date" }, UP_TO_DATE_MS);
      } catch (error) {
        if (kindOf(error) === "no-feed") {
          if (!installOwnsPanel()) set({ status: "no-feed" }, UP_TO_DATE_MS);
          return;
        }
        console.error("Update check failed:", error);
        if (!installOwnsPanel()) fail(error, "check");
      }
    },
    async install() {
      if (state.status !== "available" || !state.update) return;
      set({ status: "downloading", percent: 0, errorText: "" });
      let downloaded = 0;
      let total: number | null = null;
      try {
        await services.downloadAndInstall((event) => {
          if (event.event === "Started") {
            total = event.contentLength ?? null;
          } else if (event.event === "Progress") {
            downloaded += event.chunkLength;
            if (total !== null && total > 0) set({ percent: Math.min(100, Math.round((downloaded / total) * 100)) });
          }
        });
        await services.relaunch();
      } catch (error) {
        console.error("Update install failed:", error);
        fail(error, "install");
      }
    },
    toIdle() {
      if (installing()) return;
      set({ status: "idle" });
    },
    clearTimer,
  };
}
