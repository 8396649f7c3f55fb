import { loadStore, type ShellStore } from "./shell/store";

// The settings file shared by every window. It is opened once per window; the
// cloud features keep their keys in it beside the interface's settings.

export const SETTINGS_FILE = "settings.json";

let opened: Promise<ShellStore> | null = null;
let fileDefaults: Record<string, unknown> | undefined;

/** The entries a new settings file starts with; set before the first access. */
export function setSettingsFileDefaults(defaults: Record<string, unknown>): void {
  fileDefaults = defaults;
}

function settingsFile(): Promise<ShellStore> {
  if (!opened) {
    opened = loadStore(SETTINGS_FILE, fileDefaults);
    // A failed open is tried again by the next access.
    opened.catch(() => {
      opened = null;
    });
  }
  return opened;
}

/** A key of the settings file, or undefined when it is absent. */
export async function readSetting<T = unknown>(key: string): Promise<T | undefined> {
  return (await settingsFile()).get<T>(key);
}

/** Writes a key and saves the file. */
export async function writeSetting(key: string, value: unknown): Promise<void> {
  const file = await settingsFile();
  await file.set(key, value);
  await file.save();
}

export async function deleteSetting(key: string): Promise<void> {
  const file = await settingsFile();
  await file.delete(key);
  await file.save();
}

/** Resets the per-window handle; for tests. */
export function forgetSettingsFile(): void {
  opened = null;
}
