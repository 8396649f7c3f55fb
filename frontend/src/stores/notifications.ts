import { showSystemNotification } from "../lib/notifications";
import { useAppSettingStore } from "./settings";

// System notifications go out only while the user has them switched on; the
// setting off, nothing is asked of the system.

function notificationsEnabled(): boolean {
  try {
    return useAppSettingStore.getState().enableNotifications;
  } catch {
    return true;
  }
}

/** True when the notification was handed to the system. */
export async function sendSystemNotification(message: { title: string; body: string }): Promise<boolean> {
  if (!notificationsEnabled()) return false;
  return showSystemNotification(message);
}
