import { invokeCommand } from "../bridge";

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

/** One path, or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
/** The chosen paths, or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>("plugin:dialog|open", {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    title: options.title,
  });
}

export function saveDialog(options: { title: string; defaultPath?: string }): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|save", { title: options.title, defaultPath: options.defaultPath });
}

export async function messageDialog(message: string, title?: string): Promise<void> {
  await invokeCommand("plugin:dialog|message", { message, title });
}
