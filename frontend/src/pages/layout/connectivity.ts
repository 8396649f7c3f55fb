export const PROBE_INTERVAL_MS = 10_000;
export const PROBE_TIMEOUT_MS = 4000;

type Fetch = (url: string, init: RequestInit) => Promise<unknown>;
type EventTarget = Pick<Window, "addEventListener" | "removeEventListener">;

export interface ProbeOptions {
  /** Empty: no requests; the browser's online and offline events still count. */
  url: string;
  onChange(online: boolean): void;
  fetch?: Fetch;
  target?: EventTarget;
}

/**
 * Probes at once and every 10 s; any reply counts as online (the request is
 * opaque, its content is never read), a failure or 4 s without a reply as
 * offline. The browser's "offline" shows at once; "online" probes at once.
 * Returns the function that stops it all; results arriving later are dropped.
 */
export function startConnectivityProbe({ url, onChange, fetch = globalThis.fetch.bind(globalThis), target = window }: ProbeOptions): () => void {
  let stopped = false;
  const report = (online: boolean) => {
    if (!stopped) onChange(online);
  };

  const probe = () => {
    if (url === "") {
      report(true);
      return;
    }
    const abort = new AbortController();
    const timeout = setTimeout(() => abort.abort(), PROBE_TIMEOUT_MS);
    fetch(url, { method: "HEAD", cache: "no-store", mode: "no-cors", signal: abort.signal })
      .then(
        () => report(true),
        () => report(false),
      )
      .finally(() => clearTimeout(timeout));
  };
  const goneOffline = () => report(false);

  target.addEventListener("online", probe);
  target.addEventListener("offline", goneOffline);
  let interval: ReturnType<typeof setInterval> | undefined;
  if (url !== "") {
    probe();
    interval = setInterval(probe, PROBE_INTERVAL_MS);
  }
  return () => {
    stopped = true;
    clearInterval(interval);
    target.removeEventListener("online", probe);
    target.removeEventListener("offline", goneOffline);
  };
}

/** What a native network report says; a part that is not a boolean is unknown (null). */
export interface NetworkReading {
  /** Beyond this machine (the footer's "Online"). */
  online: boolean | null;
  /** Any local network up at all (all that devices nearby need). */
  local: boolean | null;
}

export function readNetworkReport(report: unknown): NetworkReading {
  if (typeof report !== "object" || report === null) return { online: null, local: null };
  const { online, local } = report as { online?: unknown; local?: unknown };
  return { online: typeof online === "boolean" ? online : null, local: typeof local === "boolean" ? local : null };
}

const UNKNOWN: NetworkReading = { online: null, local: null };

export interface SystemWatchOptions {
  /** The system's state now. */
  query(): Promise<unknown>;
  /** Every later change; returns the function that stops listening. */
  listen(handler: (report: unknown) => void): () => void;
  onChange(reading: NetworkReading): void;
}

/**
 * Follows the system's network state: asks once, then takes every change. A
 * change that arrives before the first answer is newer than it, and the
 * answer is then dropped; a failed question leaves the state unknown.
 * Returns the function that stops it all.
 */
export function startSystemNetworkWatch({ query, listen, onChange }: SystemWatchOptions): () => void {
  let stopped = false;
  let changed = false;
  const stopListening = listen((report) => {
    if (stopped) return;
    changed = true;
    onChange(readNetworkReport(report));
  });
  query().then(
    (report) => {
      if (!stopped && !changed) onChange(readNetworkReport(report));
    },
    () => {
      if (!stopped && !changed) onChange(UNKNOWN);
    },
  );
  return () => {
    stopped = true;
    stopListening();
  };
}
