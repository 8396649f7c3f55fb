import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class lists; where two utility classes set the same property the later wins. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export interface FormatBytesOptions {
  zeroValue?: string;
  precision?: number;
  smallPrecision?: number;
}

/** Rounds to the nearest with halves away from zero, as people expect ("0.05" → "0.1"). */
export function fixed(value: number, decimals: number): string {
  const factor = 10 ** decimals;
  const rounded = Math.round(value * factor + Number.EPSILON * factor) / factor;
  return rounded.toFixed(decimals);
}

export function formatBytes(value: number, options: FormatBytesOptions = {}): string {
  const { zeroValue = "0 B", precision = 0, smallPrecision = 1 } = options;
  if (!Number.isFinite(value) || value <= 0) return zeroValue;
  const exponent = Math.min(Math.max(Math.floor(Math.log(value) / Math.log(1024)), 0), BYTE_UNITS.length - 1);
  const number = value / 1024 ** exponent;
  const decimals = number < 10 && exponent > 0 ? smallPrecision : precision;
  return `${fixed(number, decimals)} ${BYTE_UNITS[exponent]}`;
}

/**
 * A transfer's duration: "999ms", "12.3s", and from a minute on whole minutes
 * and seconds. The duration is taken to whole seconds before it is split, so
 * 119,600 ms reads "2m 0s" and never "1m 60s".
 */
export function formatDuration(ms: number): string {
  if (ms < 1000) return `${ms}ms`;
  if (ms < 60_000) return `${fixed(ms / 1000, 1)}s`;
  const totalSeconds = Math.round(ms / 1000);
  return `${Math.floor(totalSeconds / 60)}m ${totalSeconds % 60}s`;
}

/** A rate in bytes per second: "2.50 MB/s" from 1 MiB/s on, else "500.0 KB/s". */
export function formatRate(bytesPerSecond: number): string {
  const mb = bytesPerSecond / 1_048_576;
  if (mb >= 1) return `${fixed(mb, 2)} MB/s`;
  return `${fixed(bytesPerSecond / 1024, 1)} KB/s`;
}

/** The name shown for a path: its last component, or the whole path when that is empty. */
export function pathDisplayName(path: string): string {
  const last = path.replace(/\\/g, "/").split("/").pop() ?? "";
  return last === "" ? path : last;
}

/** The name shown for a path: the text after the last "/" or "\". */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}
