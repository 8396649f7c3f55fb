import type { FileMetadata } from "./commands";

// What the Receive screen derives from a ticket's metadata, the announced entry
// names and a failed receive. Pure: the receiver controller and the ticket
// entry call these.

/** What a ticket offers, in the interface's form. */
export interface TicketPreview {
  fileName: string;
  size: number;
  /** A "data:" URL or bare base64 of a JPEG. */
  thumbnail?: string;
  mimeType?: string;
  deviceName?: string;
  deviceOs?: string;
}

const present = (value: unknown): value is string => typeof value === "string";

export function toTicketPreview(metadata: FileMetadata): TicketPreview {
  const preview: TicketPreview = { fileName: metadata.file_name, size: metadata.size };
  if (present(metadata.thumbnail)) preview.thumbnail = metadata.thumbnail;
  if (present(metadata.mime_type)) preview.mimeType = metadata.mime_type;
  if (present(metadata.device_name)) preview.deviceName = metadata.device_name;
  if (present(metadata.device_os)) preview.deviceOs = metadata.device_os;
  return preview;
}

const INTERNAL_PREFIX = ".quillferry-";
const BUNDLE_PREFIX = ".quillferry-bundle-";
const COMPRESSED_PREFIX = ".quillferry-compressed-";

// A folder archive: the folder's name (blanks turned into "_"), "_", the time it was packed.
const COMPRESSED_NAME = /^\.quillferry-compressed-(.+)_\d+\.tar\.zst$/;
const archiveFolderName = (packed: string): string => packed.replace(/_/g, " ");

export const DOWNLOADED_FILE_NAME = "Downloaded File";

/** One top-level item a receive saved. */
export interface ReceivedItem {
  name: string;
  /** Whether the name is a folder: a folder archive, or a name with entries beneath it. */
  isFolder: boolean;
}

/**
 * The top-level items a receive saved, in announced order: a bundle's own
 * folder is looked through, a folder archive (unpacked on arrival) stands for
 * its folder, other names the program makes for itself are left out.
 */
export function receivedItems(names: readonly string[]): ReceivedItem[] {
  const byName = new Map<string, ReceivedItem>();
  for (const name of names) {
    const inner = name.startsWith(INTERNAL_PREFIX) && name.includes("/") ? name.slice(name.indexOf("/") + 1) : name;
    const archived = COMPRESSED_NAME.exec(inner);
    const head = archived?.[1] ? archiveFolderName(archived[1]) : inner.split("/")[0] || inner;
    if (head === "" || head.startsWith(INTERNAL_PREFIX)) continue;
    const isFolder = archived !== null || inner.length > head.length + 1;
    const seen = byName.get(head);
    if (seen) seen.isFolder ||= isFolder;
    else byName.set(head, { name: head, isFolder });
  }
  return [...byName.values()];
}

export function receivedTopLevelNames(names: readonly string[]): string[] {
  return receivedItems(names).map((item) => item.name);
}

/** The name a finished receive is shown and recorded under. */
export function receivedDisplayName(names: readonly string[]): string {
  const items = receivedItems(names);
  if (items.length > 1) return `${items.length} items`;
  return items[0]?.name ?? DOWNLOADED_FILE_NAME;
}

/** The kind a finished receive is shown as: several items read as a folder, like a sent bundle. */
export function receivedPathType(names: readonly string[]): "file" | "directory" | null {
  const items = receivedItems(names);
  if (items.length === 0) return null;
  return items.length > 1 || items[0]?.isFolder ? "directory" : "file";
}

/** The name a cancelled receive is recorded under: the last part of the first announced name. */
export function cancelledReceiveName(names: readonly string[]): string {
  const first = names[0];
  return first?.split("/").pop() || "Unknown";
}

/** The names announced by "quill:receive-file-names", or null when the payload is not a list of texts. */
export function parseFileNames(payload: unknown): string[] | null {
  if (typeof payload !== "string") return null;
  const value: unknown = JSON.parse(payload);
  if (!Array.isArray(value) || !value.every((name) => typeof name === "string")) return null;
  return value;
}

export const PERMISSION_DENIED_TEXT = "Permission denied. Please choose a different save folder.";
export const CONNECT_FAILED_TEXT = "Could not connect to the sender. Make sure they still have QuillFerry open and try again.";

/** The message shown for a failed receive, chosen from the native error text. */
export function receiveErrorMessage(error: string, savePath: string): string {
  if (
    error.includes("os error 13") ||
    error.includes("PermissionDenied") ||
    error.includes("Permission denied") ||
    error.toLowerCase().includes("permission denied")
  ) {
    return PERMISSION_DENIED_TEXT;
  }
  if (error.includes("not absolute") || error.includes("export")) {
    return `Save folder is not valid. Please tap the folder icon and choose a different location.\n\nCurrent path: ${savePath}`;
  }
  if (error.includes("Connection") || error.includes("connect")) return CONNECT_FAILED_TEXT;
  if (error.includes("already exists")) {
    return "A file with the same name already exists in your save folder. Please choose a different folder.";
  }
  return "Transfer failed. Please check your save folder and try again.";
}

/** The name a preview card shows for what the ticket offers. */
export function previewTitle(fileName: string): string {
  if (fileName.startsWith(COMPRESSED_PREFIX)) {
    const match = COMPRESSED_NAME.exec(fileName);
    return match?.[1] ? archiveFolderName(match[1]) : "Folder";
  }
  if (fileName.startsWith(BUNDLE_PREFIX)) return "Multiple Files";
  return fileName;
}

/** The image source of a preview's thumbnail, or null when it has none. */
export function thumbnailSource(thumbnail: string | undefined): string | null {
  if (!thumbnail) return null;
  return thumbnail.startsWith("data:") ? thumbnail : `data:image/jpeg;base64,${thumbnail}`;
}

export function deviceEmoji(deviceOs: string | undefined): string {
  if (deviceOs === "android") return "📱";
  if (deviceOs === "windows") return "💻";
  return "🖥";
}
