import { invokeCommand } from "../bridge";

export type BaseDirectory = "download" | "home" | "appData" | "temp";

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invokeCommand<string>("plugin:path|resolve_directory", { directory });
}

export const downloadDir = () => resolveDirectory("download");
export const homeDir = () => resolveDirectory("home");
export const appDataDir = () => resolveDirectory("appData");
export const tempDir = () => resolveDirectory("temp");
