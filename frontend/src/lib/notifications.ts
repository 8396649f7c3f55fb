import { useEffect } from "react";
import { isPermissionGranted, notify, requestPermission } from "./shell/notification";

// System notifications about finished transfers and arrivals. No failure reaches
// the user: a refused permission or an error answers false. Whether the user
// wants them at all is the settings' part (stores/notifications.ts).
// The shell reports no click on a notification, so a click leaves the windows as
// they are.

async function permissionGranted(): Promise<boolean> {
  const decided = typeof Notification === "undefined" ? "default" : Notification.permission;
  if (decided !== "default") return decided === "granted";
  return isPermissionGranted();
}

async function ensurePermission(): Promise<boolean> {
  if (await permissionGranted()) return true;
  return (await requestPermission()) === "granted";
}

/** Shows a notification, asking for the permission first if needed. True when it was handed to the system. */
export async function showSystemNotification({ title, body }: { title: string; body: string }): Promise<boolean> {
  try {
    if (!(await ensurePermission())) return false;
    await notify(title, body);
    return true;
  } catch (error) {
    console.error("Failed to send system notification:", error);
    return false;
  }
}

/** Asks for the permission once when the screen opens, if it is not granted yet. */
export function useNotificationPermission(): void {
  useEffect(() => {
    ensurePermission().catch(() => {});
  }, []);
}
