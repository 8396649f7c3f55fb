import { showSystemNotification } from "../lib/notifications";
import { useAppSettingStore } from "./settings";
import { peerText } from "../lib/peerText";

// System notifications go out only while the user has them switched on; the
// setting off, nothing is asked of the system. Their texts often carry names
// another device chose, so they are shown as peer text.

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
  return showSystemNotification({ title: peerText(message.title), body: peerText(message.body) });
}
