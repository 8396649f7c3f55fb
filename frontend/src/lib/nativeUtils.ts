import { invokeCommand, type PluginCommandOf } from "./bridge";

// The application's own "native-utils" plugin. On the desktop the permission
// table refuses these calls ("Command plugin:native-utils|<name> not allowed by
// ACL"); the wrappers below that have a fallback log the refusal and answer it,
// the others pass the failure to their caller.

const call = <T = unknown>(name: PluginCommandOf<"native-utils">, args?: Record<string, unknown>) =>
  invokeCommand<T>(`plugin:native-utils|${name}`, args);

export interface PickedDocument {
  uri: string;
  path: string;
  cachedPath: string;
}

export interface PendingIntent {
  type: "single" | "multiple";
  /** A path, or a JSON list of paths as text. */
  payload: string;
}

export const selectDownloadFolder = () => call<{ path: string } | null>("select_download_folder");
export const selectSendDocument = () => call<{ files: PickedDocument[] } | null>("select_send_document");
export const selectSendFolder = () => call<{ cachedPath: string } | null>("select_send_folder");
export const checkPendingIntent = () => call<PendingIntent | null>("check_pending_intent");
export const startForegroundService = (title?: string, text?: string) => call<null>("start_foreground_service", { title, text });
export const stopForegroundService = () => call<null>("stop_foreground_service");
export const shareText = (text: string, title?: string) => call<null>("share_text", { text, title });

export async function readClipboard(): Promise<string> {
  const value = await call<{ text?: string } | null>("read_clipboard");
  return value?.text ?? "";
}

export const writeClipboard = (text: string) => call<null>("write_clipboard", { text });
export const shareImageBytes = (base64Png: string, text?: string) => call<null>("share_image_bytes", { base64Png, text });
export const openNotificationSettings = () => call<null>("open_notification_settings");

/** The push token, or null when there is none or the call is refused. */
export async function getFcmToken(): Promise<string | null> {
  try {
    const value = await call<{ token?: unknown } | null>("get_fcm_token");
    return typeof value?.token === "string" && value.token !== "" ? value.token : null;
  } catch (error) {
    console.error("Failed to get FCM token:", error);
    return null;
  }
}

export async function setFirebaseUserId(userId: string): Promise<void> {
  try {
    await call("set_firebase_user_id", { userId });
  } catch (error) {
    console.error("Failed to set Firebase user ID:", error);
  }
}

/** Whether storage may be written; a refused call counts as granted. */
export async function checkStoragePermission(): Promise<boolean> {
  try {
    const value = await call<{ granted: boolean }>("check_storage_permission");
    return value.granted;
  } catch (error) {
    console.error("Failed to check storage permission:", error);
    return true;
  }
}

export const requestStoragePermission = () => call<null>("request_storage_permission");

/** The plugin's Downloads folder, or null when the call fails. */
export async function getSafeDownloadDir(): Promise<string | null> {
  try {
    const value = await call<{ path: string }>("get_safe_download_dir");
    return value.path;
  } catch (error) {
    console.error("Failed to get safe download dir:", error);
    return null;
  }
}

/**
 * Starts or stops the foreground service without waiting, logging a refusal:
 * transfers run the same whether or not the service exists.
 */
export function startForegroundServiceInBackground(): void {
  startForegroundService().catch((error: unknown) => console.error("Failed to start foreground service:", error));
}

export function stopForegroundServiceInBackground(): void {
  stopForegroundService().catch((error: unknown) => console.error("Failed to stop foreground service:", error));
}
