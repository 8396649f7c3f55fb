import { useEffect } from "react";
import { holdMainSender, mainSender } from "../../flows/sender";
import { onNativeEvent } from "../../lib/commands";
import { useTranslation } from "../../lib/i18n-react";
import { checkForUpdate } from "../../lib/shell/updater";
import { playRingtone } from "../../lib/sounds";
import { followReceiveEvents } from "../../stores/receiveStatus";
import { applyShellSwitch } from "../../stores/shellSwitches";
import { useAppSettingStore } from "../../stores/settings";
import type { SectionId } from "./layoutRules";

export const STARTUP_UPDATE_CHECK_MS = 3000;

/**
 * The receive events drive the receiving flag. A failed receive sends no event:
 * the receive screen clears the flag itself when `receive_file` fails.
 */
export function useReceiveEvents(): void {
  useEffect(() => followReceiveEvents(), []);
}

/**
 * The window's sender listens as long as the window lives: a share started on
 * the Send page still ends, is recorded and stops while another section is shown.
 */
export function useMainSender(): void {
  const { t } = useTranslation();
  useEffect(() => mainSender().setTranslate(t), [t]);
  useEffect(() => holdMainSender(), []);
}

/** A finished send rings, with the settings as they are at that moment. */
export function useSendCompletionSound(): void {
  useEffect(
    () =>
      onNativeEvent("quill:transfer-completed", () => {
        const { transferSounds, ringtone } = useAppSettingStore.getState();
        if (transferSounds) playRingtone(ringtone);
      }),
    [],
  );
}

/** The tray's "Check for Updates..." opens the settings page, whose panel then checks. */
export function useTrayUpdateRequest(changeView: (view: SectionId) => void): void {
  useEffect(
    () =>
      onNativeEvent("quill:check-update-request", () => {
        useAppSettingStore.getState().setTriggerUpdateCheck(true);
        changeView("settings");
      }),
    [changeView],
  );
}

/** Keeps the shell's close-to-tray flag equal to the setting; a refusal puts the setting back to the shell's flag. */
export function useCloseToTraySync(): void {
  const minimizeToTray = useAppSettingStore((state) => state.minimizeToTray);
  useEffect(() => {
    void applyShellSwitch("closeToTray", minimizeToTray);
  }, [minimizeToTray]);
}

/** One quiet update check shortly after start; a found update is announced and left for the panel to check again. */
export function useStartupUpdateCheck(onUpdate: (version: string) => void): void {
  useEffect(() => {
    let cancelled = false;
    const timer = setTimeout(() => {
      checkForUpdate().then(
        (update) => {
          if (cancelled || !update) return;
          useAppSettingStore.getState().setTriggerUpdateCheck(true);
          onUpdate(update.version);
        },
        (error: unknown) => {
          if (!cancelled) console.error("Auto-update check failed silently:", error);
        },
      );
    }, STARTUP_UPDATE_CHECK_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [onUpdate]);
}
