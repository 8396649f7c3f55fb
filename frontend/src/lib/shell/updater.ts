import { invokeCommand, listenEvent } from "../bridge";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export type DownloadEvent =
  | { event: "Started"; contentLength: number | null }
  | { event: "Progress"; chunkLength: number }
  | { event: "Finished" };

export const DOWNLOAD_PROGRESS_EVENT = "updater://download-progress";

/** The available update, or null when this version is the newest. */
export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invokeCommand<UpdateInfo | null>("plugin:updater|check");
}

/** Downloads and installs the update found by the last check, reporting progress. */
export async function downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
  const stop = onEvent ? listenEvent<DownloadEvent>(DOWNLOAD_PROGRESS_EVENT, onEvent) : undefined;
  try {
    await invokeCommand("plugin:updater|download_and_install");
  } finally {
    stop?.();
  }
}
