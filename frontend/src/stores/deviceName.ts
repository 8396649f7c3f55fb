import { getOsUsername } from "../lib/commands";
import { useAppSettingStore, whenSettingsLoaded } from "./settings";

/**
 * Gives a blank device name the user's login name. It waits for the settings to
 * load first, so a stored name is never overwritten by the early default. Every
 * failure ends it silently.
 */
export async function initDeviceName(): Promise<void> {
  let username: string;
  try {
    username = await getOsUsername();
  } catch {
    return;
  }
  if (!username) return;
  try {
    await whenSettingsLoaded();
    const { deviceName, setDeviceName } = useAppSettingStore.getState();
    if (deviceName.trim() === "") setDeviceName(username);
  } catch {
    // Nothing to report: the effective name stays "My Device".
  }
}
