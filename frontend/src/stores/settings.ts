import { create } from "zustand";
import { persist } from "zustand/middleware";
import { dataFields, recordStorage, writeRecord, type RecordBackend } from "../lib/persisted";
import { deleteSetting, readSetting, setSettingsFileDefaults, writeSetting } from "../lib/settingsFile";

export type Ringtone = "default" | "chime" | "bubble" | "digital" | "echo";

/** The user's settings, in the order they are stored. */
export interface AppSettings {
  minimizeToTray: boolean;
  startOnBoot: boolean;
  enableNotifications: boolean;
  darkMode: boolean;
  showProgressOnIcon: boolean;
  /** Empty means the system's Downloads folder. */
  downloadsPath: string;
  windowsContextMenu: boolean;
  deviceName: string;
  autoReceive: boolean;
  transferSounds: boolean;
  ringtone: Ringtone | string;
  triggerUpdateCheck: boolean;
  enableDropZone: boolean;
}

export interface AppSettingActions {
  setMinimizeToTray(value: boolean): void;
  setStartOnBoot(value: boolean): void;
  setEnableNotifications(value: boolean): void;
  setDarkMode(value: boolean): void;
  /** Takes the new value, like the other setters. */
  toggleShowProgressOnIcon(value: boolean): void;
  setDownloadsPath(value: string): void;
  setWindowsContextMenu(value: boolean): void;
  setDeviceName(value: string): void;
  setAutoReceive(value: boolean): void;
  setTransferSounds(value: boolean): void;
  setRingtone(value: Ringtone | string): void;
  setTriggerUpdateCheck(value: boolean): void;
  setEnableDropZone(value: boolean): void;
}

export type AppSettingState = AppSettings & AppSettingActions;

export const DEFAULT_SETTINGS: AppSettings = {
  minimizeToTray: false,
  startOnBoot: false,
  enableNotifications: true,
  darkMode: false,
  showProgressOnIcon: false,
  downloadsPath: "",
  windowsContextMenu: true,
  deviceName: "",
  autoReceive: false,
  transferSounds: true,
  ringtone: "default",
  triggerUpdateCheck: false,
  enableDropZone: false,
};

export const SETTINGS_KEY = "app_settings";
export const DEFAULT_DEVICE_NAME = "My Device";

setSettingsFileDefaults({ [SETTINGS_KEY]: writeRecord(DEFAULT_SETTINGS) });

// The record is a JSON text under one key of the settings file.
const settingsBackend: RecordBackend = {
  async getItem(name) {
    const value = await readSetting(name);
    if (value === undefined || value === null) return null;
    return typeof value === "string" ? value : JSON.stringify(value);
  },
  setItem: (name, value) => writeSetting(name, value),
  removeItem: (name) => deleteSetting(name),
};

const settingsStorage = recordStorage<Partial<AppSettingState>>(settingsBackend);

export const useAppSettingStore = create<AppSettingState>()(
  persist(
    (set) => ({
      ...DEFAULT_SETTINGS,
      setMinimizeToTray: (minimizeToTray) => set({ minimizeToTray }),
      setStartOnBoot: (startOnBoot) => set({ startOnBoot }),
      setEnableNotifications: (enableNotifications) => set({ enableNotifications }),
      setDarkMode: (darkMode) => set({ darkMode }),
      toggleShowProgressOnIcon: (showProgressOnIcon) => set({ showProgressOnIcon }),
      setDownloadsPath: (downloadsPath) => set({ downloadsPath }),
      setWindowsContextMenu: (windowsContextMenu) => set({ windowsContextMenu }),
      setDeviceName: (deviceName) => set({ deviceName }),
      setAutoReceive: (autoReceive) => set({ autoReceive }),
      setTransferSounds: (transferSounds) => set({ transferSounds }),
      setRingtone: (ringtone) => set({ ringtone }),
      setTriggerUpdateCheck: (triggerUpdateCheck) => set({ triggerUpdateCheck }),
      setEnableDropZone: (enableDropZone) => set({ enableDropZone }),
    }),
    {
      name: SETTINGS_KEY,
      version: 0,
      storage: settingsStorage,
      // Fields of other versions of the program stay in the record and are written back.
      partialize: (state) => dataFields(state),
    },
  ),
);

/**
 * The write of the settings file that the last change started: it resolves once
 * the file has been saved and rejects with the reason it was not.
 */
export function settingsWritten(): Promise<void> {
  return settingsStorage.lastWrite();
}

/** `deviceName`, or "My Device" when it is empty. */
export function effectiveDeviceName(deviceName: string): string {
  return deviceName === "" ? DEFAULT_DEVICE_NAME : deviceName;
}

export function settingsLoaded(): boolean {
  return useAppSettingStore.persist.hasHydrated();
}

/** Resolves once the settings have been loaded from the settings file. */
export function whenSettingsLoaded(): Promise<void> {
  if (settingsLoaded()) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = useAppSettingStore.persist.onFinishHydration(() => {
      stop();
      resolve();
    });
  });
}
