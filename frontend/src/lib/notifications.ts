import { useEffect } from "react";
import { isPermissionGranted, notify, requestPermission } from "./shell/notification";
import { useAppSettingStore } from "../stores/settings";

// System notifications about finished transfers and arrivals. No failure reaches
// the user: a refused permission, the setting being off or an error answers false.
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

function notificationsEnabled(): boolean {
  try {
    return useAppSettingStore.getState().enableNotifications;
  } catch {
    return true;
  }
}

/** True when the notification was handed to the system. */
export async function sendSystemNotification({ title, body }: { title: string; body: string }): Promise<boolean> {
  if (!notificationsEnabled()) return false;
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
