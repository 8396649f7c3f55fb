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

/** The name a finished receive is shown and recorded under, from the names it saved (as written, "report (1).pdf"). */
export function savedDisplayName(savedNames: readonly string[]): string {
  if (savedNames.length > 1) return `${savedNames.length} items`;
  return savedNames[0] ?? DOWNLOADED_FILE_NAME;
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

/**
 * Why a receive or a preview failed, as the native side names it (the `kind`
 * of the command's error). A failure without a kind reads as "other".
 */
export type ReceiveErrorKind =
  | "invalid-ticket"
  | "sender-unreachable"
  | "share-not-offered"
  | "folder-not-writable"
  | "disk-full"
  | "connection-lost"
  | "sender-stalled"
  | "cancelled"
  | "other";

const KINDS: readonly ReceiveErrorKind[] = [
  "invalid-ticket",
  "sender-unreachable",
  "share-not-offered",
  "folder-not-writable",
  "disk-full",
  "connection-lost",
  "sender-stalled",
  "cancelled",
  "other",
];

export function toReceiveErrorKind(kind: string | undefined): ReceiveErrorKind {
  return KINDS.find((known) => known === kind) ?? "other";
}

export const INVALID_TICKET_TEXT = "This is not a transfer code. Copy the whole code the sender gave you and paste it here.";
export const UNREACHABLE_TEXT =
  "The sender could not be reached. They may have stopped sharing, closed QuillFerry or gone offline. Ask them to share again.";
export const NOT_OFFERED_TEXT = "The sender is no longer sharing this. Ask them to share it again and send you the new code.";
export const CONNECTION_LOST_TEXT =
  "The connection to the sender was lost. They may have stopped sharing or gone offline. Try again, or ask them to share again.";
export const STALLED_TEXT = "The sender stopped responding. Check that they are still sharing and online, then try again.";
/** The receive could not even start: no answer before the connect limit. */
export const CONNECT_FAILED_TEXT = UNREACHABLE_TEXT;

/** The message shown for a failed receive of this kind; `savePath` is the attempt's folder. */
export function receiveErrorMessage(kind: ReceiveErrorKind, savePath: string): string {
  switch (kind) {
    case "invalid-ticket":
      return INVALID_TICKET_TEXT;
    case "sender-unreachable":
      return UNREACHABLE_TEXT;
    case "share-not-offered":
      return NOT_OFFERED_TEXT;
    case "folder-not-writable":
      return `QuillFerry cannot save into the save folder. Check that it exists and that you may write to it, then try again.\n\nSave folder: ${savePath}`;
    case "disk-full":
      return `The disk of the save folder is full. Free some space, then try again.\n\nSave folder: ${savePath}`;
    case "connection-lost":
      return CONNECTION_LOST_TEXT;
    case "sender-stalled":
      return STALLED_TEXT;
    case "cancelled":
    case "other":
      return "The transfer failed. Try again; if it fails again, ask the sender to share once more.";
  }
}

/** The line under the ticket field when its preview failed, or null when nothing needs saying. */
export function previewErrorMessage(kind: ReceiveErrorKind): string | null {
  switch (kind) {
    case "invalid-ticket":
      return INVALID_TICKET_TEXT;
    case "sender-unreachable":
      return UNREACHABLE_TEXT;
    case "share-not-offered":
      return NOT_OFFERED_TEXT;
    default:
      return "The sender's description of this transfer could not be read. You can still try to receive it.";
  }
}

export type ReceiveBanner = "connecting" | "receiving" | "unpacking" | "saving";

/**
 * What the banner of a running receive says: connecting until bytes are
 * known to come, receiving while they do, then unpacking (a folder archive is
 * unpacked before the receive ends) or saving.
 */
/** Whether the names include a folder archive, which the receive unpacks before it answers. */
export function includesFolderArchive(names: readonly string[]): boolean {
  return names.some((name) => COMPRESSED_NAME.test(name.split("/").pop() ?? ""));
}

export function receiveBanner(
  transporting: boolean,
  progress: { bytesTransferred: number; totalBytes: number } | null,
  names: readonly string[],
): ReceiveBanner {
  if (!transporting || progress === null || progress.totalBytes === 0) return "connecting";
  if (progress.bytesTransferred < progress.totalBytes) return "receiving";
  return includesFolderArchive(names) ? "unpacking" : "saving";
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

/** The kind of device a preview's header shows an icon for. */
export function deviceKind(deviceOs: string | undefined): "phone" | "laptop" | "desktop" {
  if (deviceOs === "android") return "phone";
  if (deviceOs === "windows") return "laptop";
  return "desktop";
}
