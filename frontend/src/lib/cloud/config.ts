// Where the cloud service lives. A build setting (VITE_CLOUD_API_BASE, passed by
// CMake): empty, the default, turns every cloud feature off. The origin must be
// https; plain http is accepted only for a loopback host, where the tests run
// their stand-in of the service.

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

/** The origin ("https://host[:port]") of a configured base, or "" when it is unusable. */
export function normaliseCloudBase(raw: string | undefined): string {
  const text = (raw ?? "").trim();
  if (!text) return "";
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    console.error("Cloud features are off: the service address is not a URL:", text);
    return "";
  }
  const loopback = LOOPBACK_HOSTS.has(url.hostname);
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopback)) {
    console.error("Cloud features are off: the service address must use https:", text);
    return "";
  }
  return url.origin;
}

let base = normaliseCloudBase(import.meta.env.VITE_CLOUD_API_BASE);

/** The service's origin without a trailing slash; "" when the cloud is off. */
export function cloudApiBase(): string {
  return base;
}

export function isCloudEnabled(): boolean {
  return base !== "";
}

/** Points the client at another service (the tests' stand-in); goes through the same checks. */
export function setCloudApiBase(raw: string): void {
  base = normaliseCloudBase(raw);
}
