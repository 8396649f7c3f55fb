import { invokeCommand } from "../bridge";

export function isPermissionGranted(): Promise<boolean> {
  return invokeCommand<boolean>("plugin:notification|is_permission_granted");
}

/** "granted" or "denied". */
export function requestPermission(): Promise<string> {
  return invokeCommand<string>("plugin:notification|request_permission");
}

export async function notify(title: string, body: string): Promise<void> {
  await invokeCommand("plugin:notification|notify", { title, body });
}
