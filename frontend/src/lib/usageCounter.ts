// Counts completed sends with an outside web counter: one hit per send, named by
// role, size class and speed class. Nothing else (no name, ticket or address)
// leaves the program. The counter is a build setting and off by default: with no
// host configured nothing is loaded and nothing is counted.

export interface CounterSettings {
  /** Host of the counter's script and endpoint, e.g. "stats.example.org"; empty: off. */
  host: string;
  /** Address the counter script reports to. */
  endpoint: string;
  /** Subresource-integrity digest of the counter script; without one the script is never loaded. */
  integrity: string;
  /** Global name under which the loaded script offers its count operation. */
  globalName: string;
  /** Name of the data attribute through which the script takes its endpoint (without "data-"). */
  endpointAttribute: string;
}

const env = import.meta.env;
export const counterSettings: CounterSettings = {
  host: env.VITE_USAGE_COUNTER_HOST ?? "",
  endpoint: env.VITE_USAGE_COUNTER_ENDPOINT || (env.VITE_USAGE_COUNTER_HOST ? `https://${env.VITE_USAGE_COUNTER_HOST}/count` : ""),
  integrity: env.VITE_USAGE_COUNTER_INTEGRITY ?? "",
  globalName: env.VITE_USAGE_COUNTER_GLOBAL || "counter",
  endpointAttribute: env.VITE_USAGE_COUNTER_ENDPOINT_ATTRIBUTE || "endpoint",
};

interface CountOperation {
  count(hit: { path: string }): void;
}

/** Halves go up, as a person rounds. */
const nearest = (value: number) => Math.floor(value + 0.5);
const oneDecimal = (value: number) => (Math.floor(value * 10 + 0.5) / 10).toFixed(1);

export function sizeClass(bytes: number): string {
  if (bytes === 0) return "0";
  const mib = bytes / 1_048_576;
  if (mib < 1) return `${nearest(bytes / 1024)}KB`;
  if (mib < 1024) return `${nearest(mib)}MB`;
  return `${oneDecimal(mib / 1024)}GB`;
}

export function speedClass(bytes: number, durationMs: number): string | null {
  if (!(durationMs > 0)) return null;
  const bytesPerSecond = bytes / (durationMs / 1000);
  const s = bytesPerSecond / 1_048_576;
  if (s < 1) return `${nearest(bytesPerSecond / 1024)}KBps`;
  if (s < 1024) return `${nearest(s)}MBps`;
  return `${oneDecimal(s / 1024)}GBps`;
}

export function counterPath(bytes: number, role: string, durationMs = 0): string {
  const speed = speedClass(bytes, durationMs);
  return `transfer-complete/${role}/${sizeClass(bytes)}${speed ? `/${speed}` : ""}`;
}

function countOperation(settings: CounterSettings): CountOperation | undefined {
  if (!settings.host) return undefined;
  const candidate = (window as unknown as Record<string, unknown>)[settings.globalName] as Partial<CountOperation> | undefined;
  return typeof candidate?.count === "function" ? (candidate as CountOperation) : undefined;
}

/** Counts one completed transfer; never fails, and does nothing without the counter. */
export function trackTransferComplete(bytes: number, role: string, durationMs = 0, settings = counterSettings): void {
  try {
    const counter = countOperation(settings);
    if (!counter) return;
    counter.count({ path: counterPath(bytes, role, durationMs) });
  } catch {
    // The counter is best effort.
  }
}
