import { invokeCommand } from "../bridge";

/** Opens an http, https, mailto or tel address in the user's default program. */
export async function openUrl(url: string): Promise<void> {
  await invokeCommand("plugin:opener|open_url", { url });
}

export async function revealItemInDir(path: string): Promise<void> {
  await invokeCommand("plugin:opener|reveal_item_in_dir", { path });
}

/** Opens a web page in the user's browser; a failure is the caller's to handle. */
export const openExternal = openUrl;
