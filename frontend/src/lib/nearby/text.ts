import { baseName, formatBytes } from "../format";
import type { NearbyItemType, NearbyOfferItem } from "./types";

// The words and small rules of the nearby screens, kept apart so they can be
// checked without drawing anything.

/** "3s ago"-style age of a device's latest announcement. */
export function lastSeenLabel(lastSeen: number, nowSeconds: number): string {
  const age = Math.max(0, Math.floor(nowSeconds - lastSeen));
  if (age < 5) return "just now";
  if (age < 60) return `${age}s ago`;
  return `${Math.floor(age / 60)}m ago`;
}

/** First letter of every word in capitals: "windows · just now" → "Windows · Just Now". */
export function capitalizeWords(value: string): string {
  return value.replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}

export type OsIconKind = "phone" | "monitor" | "laptop";

export function osIconKind(os: string): OsIconKind {
  if (os === "android") return "phone";
  if (os === "macos" || os === "windows" || os === "linux") return "monitor";
  return "laptop";
}

export function deviceCountText(count: number): string {
  return `${count} device${count === 1 ? "" : "s"} nearby`;
}

export function itemCountText(count: number): string {
  return `${count} item${count === 1 ? "" : "s"} selected`;
}

export function makeItem(path: string, type: NearbyItemType): NearbyOfferItem {
  return { path, name: baseName(path) || path, type };
}

/** Items added to a list, skipping paths it holds already (and repeats within the new ones). */
export function addItems(current: NearbyOfferItem[], added: NearbyOfferItem[]): NearbyOfferItem[] {
  const seen = new Set(current.map((item) => item.path));
  const out = [...current];
  for (const item of added) {
    if (seen.has(item.path)) continue;
    seen.add(item.path);
    out.push(item);
  }
  return out;
}

/** "{n} items" for several, else the one item's name. */
export function offerName(items: NearbyOfferItem[]): string {
  const [only] = items;
  return items.length === 1 && only ? only.name : `${items.length} items`;
}

// The webview reports an unreachable address as "TypeError: Load failed", which
// names neither a connection nor a fetch; it is an unreachable device all the same.
const UNREACHABLE = /TypeError|Load failed|Failed to fetch|NetworkError/;

/** Message of a failed offer from the list's send sheet. */
export function sheetFailureMessage(deviceName: string, failure: string): string {
  if (/connect|Connection|fetch/.test(failure) || UNREACHABLE.test(failure)) {
    return `Could not reach ${deviceName}. Make sure they have QuillFerry open. (Error: ${failure})`;
  }
  return `Transfer failed. Please try again. (Error: ${failure})`;
}

/** Message of a failed offer from the toss view. */
export function tossFailureMessage(deviceName: string, failure: string): string {
  if (UNREACHABLE.test(failure)) {
    return `Could not reach ${deviceName}. Make sure their app is open.`;
  }
  return failure.replace("Error: ", "");
}

/** Why the tray popup's offer did not reach a device, from the failure's text. */
export function trayOfferFailureMessage(deviceName: string, failure: string): string {
  if (UNREACHABLE.test(failure)) return `Could not reach ${deviceName}. Make sure they have QuillFerry open.`;
  return `${deviceName} did not get the offer: ${failure.replace(/^Error: /, "")}`;
}

/** The devices a text was not delivered to, by name. */
export function notDeliveredText(deviceNames: readonly string[]): string {
  return `Not delivered to ${deviceNames.join(", ")}.`;
}

/** A failure rendered as text, as String(error) does for errors. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.toString();
  return String(error);
}

/** True when the text parses as an address of any scheme (the Clipboard page's "URL" badge). */
export function parsesAsUrl(value: string): boolean {
  const trimmed = value.trim();
  if (trimmed === "") return false;
  try {
    new URL(trimmed);
    return true;
  } catch {
    return false;
  }
}

/**
 * The web address a received text may be opened as: only a whole http or https
 * address, checked by the URL parser; anything else gives null.
 */
export function webAddress(value: string): string | null {
  const trimmed = value.trim();
  if (!/^https?:\/\//i.test(trimmed) || /\s/.test(trimmed)) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.hostname === "" || url.username !== "" || url.password !== "") return null;
  return url.href;
}

export function offerNotification(senderName: string, fileName: string, fileSize: number): { title: string; body: string } {
  const size = fileSize > 0 ? ` · ${formatBytes(fileSize)}` : "";
  return { title: `${senderName} wants to send a file`, body: `${fileName}${size} — tap to accept or decline` };
}

export function clipNotification(senderName: string, text: string): { title: string; body: string } {
  return { title: `Clipboard from ${senderName}`, body: Array.from(text).slice(0, 100).join("") };
}
