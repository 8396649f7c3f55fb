import { create } from "zustand";
import { persist } from "zustand/middleware";
import { followOtherWindows, localStorageBackend, recordStorage } from "../lib/persisted";

// Devices this one shares a token with when it sends them a text. Nothing adds
// entries yet, so every text goes out with an empty token. A token that comes
// in with a text is not checked against this list and grants nothing.

export interface TrustedClipDevice {
  id: string;
  token: string;
  name: string;
  os: string;
}

interface TrustedClipState {
  trustedDevices: TrustedClipDevice[];
}

export const TRUSTED_CLIP_KEY = "quill-trusted-clip-devices";

export const useTrustedClipStore = create<TrustedClipState>()(
  persist(() => ({ trustedDevices: [] as TrustedClipDevice[] }), {
    name: TRUSTED_CLIP_KEY,
    version: 0,
    storage: recordStorage<TrustedClipState>(localStorageBackend),
    partialize: (state) => ({ trustedDevices: state.trustedDevices }),
  }),
);

followOtherWindows(useTrustedClipStore, TRUSTED_CLIP_KEY);

/** The token for a device: that of the trusted entry with its name, else empty. */
export function tokenFor(deviceName: string, devices: TrustedClipDevice[] = useTrustedClipStore.getState().trustedDevices): string {
  const entry = devices.find((device) => device.name === deviceName);
  return entry && typeof entry.token === "string" ? entry.token : "";
}
