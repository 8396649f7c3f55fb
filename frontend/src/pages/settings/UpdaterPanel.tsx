import { CircleCheck, Download, Info, RefreshCw, TriangleExclamationPoint } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { Button } from "../../components/ui/button";
import { relaunch } from "../../lib/shell/process";
import { checkForUpdate, downloadAndInstall } from "../../lib/shell/updater";
import { useAppSettingStore } from "../../stores/settings";
import { displayVersion } from "./appVersion";
import { createUpdateController, type UpdateController, type UpdaterServices, type UpdateState } from "./updateController";

const shellUpdater: UpdaterServices = { check: checkForUpdate, downloadAndInstall, relaunch };

function StatusLine({ state, controller }: { state: UpdateState; controller: UpdateController }) {
  switch (state.status) {
    case "idle":
      return (
        <Button variant="outline" size="sm" onClick={() => void controller.check()}>
          <RefreshCw className="size-4" /> Check for Updates
        </Button>
      );
    case "checking":
      return (
        <span className="flex items-center gap-2 text-[13px] text-[var(--text-secondary)]">
          <RefreshCw className="size-4 animate-spin" /> Checking for updates...
        </span>
      );
    case "up-to-date":
      return (
        <span className="flex items-center gap-2 text-[13px] text-[var(--text-secondary)]">
          <CircleCheck className="size-4 text-[#22C55E]" /> You are up to date!
        </span>
      );
    case "no-feed":
      return (
        <span role="status" className="flex items-center gap-2 text-[13px] text-[var(--text-secondary)]">
          <Info className="size-4 text-[var(--text-muted)]" /> This build does not check for updates.
        </span>
      );
    case "error":
      return (
        <div role="alert" className="flex max-w-sm flex-col items-center gap-1 text-center">
          <span className="flex items-center gap-2 text-[13px] text-[var(--text-primary)]">
            <TriangleExclamationPoint className="size-4 text-[#EF4444]" />{" "}
            {state.failedStep === "install" ? "Update failed" : "Update check failed"}
          </span>
          <span className="text-[11px] break-words text-[var(--text-muted)]">{state.errorText || "Could not connect to update server"}</span>
          <button type="button" className="cursor-pointer text-[11px] text-[var(--text-muted)] underline" onClick={controller.toIdle}>
            Dismiss
          </button>
        </div>
      );
    case "available":
      return (
        <div className="w-full max-w-sm overflow-hidden rounded-xl border border-white/10 bg-[#111827] text-left text-white">
          <div className="h-1 bg-gradient-to-r from-[#3b82f6] to-[#7c3aed]" />
          <div className="flex flex-col gap-2 p-4">
            <span className="flex items-center gap-2 text-[13px] font-semibold">
              <Download className="size-4 text-[#a5b4fc]" /> Update v{state.update?.version} Available!
            </span>
            {state.update?.body && <p className="line-clamp-3 text-[11px] whitespace-pre-line text-white/70">{state.update.body}</p>}
            <div className="mt-1 flex justify-end gap-2">
              <Button variant="ghost" size="xs" className="text-white hover:bg-white/10" onClick={controller.toIdle}>
                Later
              </Button>
              <Button size="xs" onClick={() => void controller.install()}>
                Update Now
              </Button>
            </div>
          </div>
        </div>
      );
    case "downloading":
      return (
        <div className="flex w-full max-w-sm flex-col gap-2 rounded-xl border border-[var(--border-subtle)] bg-[var(--surface-1)] p-4">
          <span className="text-[13px] font-medium">Downloading Update...</span>
          <div className="h-1.5 overflow-hidden rounded-full bg-[var(--surface-2)]">
            <div
              role="progressbar"
              aria-valuenow={state.percent}
              className="h-full rounded-full bg-[var(--app-accent-green)] transition-[width]"
              style={{ width: `${Math.max(5, state.percent)}%` }}
            />
          </div>
          <span className="text-right text-[11px] text-[var(--text-muted)]">{state.percent}%</span>
        </div>
      );
  }
}

/** About the program and its updates; a check also starts when the settings flag asks for one. */
export function UpdaterPanel({ services = shellUpdater }: { services?: UpdaterServices }) {
  const [controller] = useState(() => createUpdateController(services));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const trigger = useAppSettingStore((s) => s.triggerUpdateCheck);

  useEffect(() => {
    // The store, not the render's value, says whether the request is still open: it is taken once.
    if (!trigger || !useAppSettingStore.getState().triggerUpdateCheck) return;
    useAppSettingStore.getState().setTriggerUpdateCheck(false);
    void controller.check();
  }, [trigger, controller]);

  useEffect(() => controller.clearTimer, [controller]);

  return (
    <section className="flex flex-col items-center gap-3 rounded-2xl border border-[var(--border-subtle)] bg-[var(--surface-1)] px-6 py-6 text-center">
      <div className="rounded-full bg-gradient-to-br from-[var(--app-primary)] to-[var(--app-primary-end)] p-[3px] shadow-[0_0_32px_var(--app-primary-glow)]">
        <img src="/quill.svg" alt="QuillLogo" className="size-24 rounded-full bg-[var(--workspace-bg)] p-4" />
      </div>
      <div className="flex flex-col items-center gap-1">
        <h2 className="text-lg font-bold">QuillFerry</h2>
        <span className="rounded-full border border-[var(--border-subtle)] bg-[var(--surface-2)] px-2.5 py-0.5 text-[11px] text-[var(--text-muted)]">
          Version {displayVersion()}
        </span>
      </div>
      <StatusLine state={state} controller={controller} />
    </section>
  );
}
