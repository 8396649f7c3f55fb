// What the sharing screens derive from the sender's state.

import { baseName } from "./format";

/** The Send screen's state: idle, waiting for a receiver, bytes moving, done. */
export type SendViewState = "IDLE" | "SHARING" | "TRANSPORTING" | "SUCCESS";
export type PathType = "file" | "directory" | null;

/** The name shown for a shared item; a bundle folder reads "Multiple Files". */
export function displayNameOf(path: string | null | undefined): string {
  if (!path) return "Unknown";
  const name = baseName(path);
  if (name === "") return "Unknown";
  return name.startsWith(".quillferry-bundle-") ? "Multiple Files" : name;
}

/** The item named in the sharing view's header, or null when there is none to name. */
export function sharingName(selectedPaths: readonly string[], selectedPath: string | null, currentFileIndex: number, totalFileCount: number): string | null {
  if (selectedPaths.length > 0) {
    const name = baseName(selectedPaths[Math.min(currentFileIndex, selectedPaths.length - 1)] ?? "");
    if (!name.startsWith(".quillferry-")) return name;
  }
  if (!selectedPath) return null;
  const name = baseName(selectedPath);
  if (!name.startsWith(".quillferry-")) return name;
  return totalFileCount > 0 ? `${totalFileCount} files` : " files";
}

/** "File 2 of 3 · " while several items go, else "Sending · ". */
export function sharingPrefix(currentFileIndex: number, totalFileCount: number): string {
  return totalFileCount > 1 ? `File ${currentFileIndex + 1} of ${totalFileCount} · ` : "Sending · ";
}

export interface QrColours {
  dark: string;
  light: string;
}

/** Modules and background of the ticket's QR code for the current appearance. */
export function qrColours(darkAppearance: boolean): QrColours {
  return darkAppearance ? { dark: "#e2e8f0", light: "#1e1e2e" } : { dark: "#1a1a2e", light: "#ffffff" };
}

export function isDarkAppearance(doc: Document = document): boolean {
  const root = doc.documentElement;
  const workspace = getComputedStyle(root).getPropertyValue("--workspace-bg").trim();
  if (workspace.startsWith("#0") || root.classList.contains("dark")) return true;
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}
