import { create } from "zustand";
import { setCloseToTray, toggleDropzone } from "../lib/commands";
import { outcomeOf } from "../lib/outcome";
import { useAppSettingStore } from "./settings";

// The two settings whose effect lives in the shell: close to tray and the
// floating drop zone. The shell starts with both off. When it refuses a change,
// the setting goes back to what the shell really does, and the refusal is kept
// for the Settings page to tell until the user flips that switch again.

export type ShellSwitch = "closeToTray" | "dropZone";

const SWITCHES = {
  closeToTray: {
    setting: "minimizeToTray",
    apply: setCloseToTray,
    refused: (on: boolean) => `Could not turn ${on ? "on" : "off"} close to tray`,
  },
  dropZone: {
    setting: "enableDropZone",
    apply: toggleDropzone,
    refused: (on: boolean) => `Could not ${on ? "show" : "hide"} the floating drop zone`,
  },
} as const;

/** What the shell does now, as the last change it accepted says. */
const inShell: Record<ShellSwitch, boolean> = { closeToTray: false, dropZone: false };

export interface ShellSwitchState {
  /** Why the shell refused the last change of a switch, by switch. */
  refused: Partial<Record<ShellSwitch, string>>;
}

export const useShellSwitchStore = create<ShellSwitchState>()(() => ({ refused: {} }));

/** The user flips the switch again: the earlier refusal no longer stands. */
export function forgetRefusal(which: ShellSwitch): void {
  useShellSwitchStore.setState((state) => ({ refused: { ...state.refused, [which]: undefined } }));
}

/**
 * Hands a switch's setting to the shell. A refusal puts the setting back to
 * what the shell does (unless the setting changed again meanwhile) and keeps
 * the reason; a refused change to what the shell already does changes nothing.
 */
export async function applyShellSwitch(which: ShellSwitch, value: boolean): Promise<void> {
  const { setting, apply, refused } = SWITCHES[which];
  const outcome = await outcomeOf(() => apply(value));
  if (outcome.ok) {
    inShell[which] = value;
    return;
  }
  if (value === inShell[which]) return;
  if (useAppSettingStore.getState()[setting] === value) useAppSettingStore.setState({ [setting]: inShell[which] });
  useShellSwitchStore.setState((state) => ({ refused: { ...state.refused, [which]: `${refused(value)}: ${outcome.error}` } }));
}

/** For tests: a shell just started. */
export function resetShellSwitches(): void {
  inShell.closeToTray = false;
  inShell.dropZone = false;
  useShellSwitchStore.setState({ refused: {} });
}
