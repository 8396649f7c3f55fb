// Addresses fixed when the interface is built (see frontend/README.md, "Build settings").

const env = import.meta.env;

/** Origin of the product's web site; empty: the site's links are not shown. */
export const WEB_APP_BASE = (env.VITE_WEB_APP_BASE ?? "").replace(/\/+$/, "");

/** Address the sidebar probes for connectivity; empty: the system's own network state counts. */
export const CONNECTIVITY_PROBE_URL = env.VITE_CONNECTIVITY_PROBE_URL ?? "";

/** A page of the web site, or null when the build names no site. */
export function sitePage(path: string): string | null {
  return WEB_APP_BASE === "" ? null : `${WEB_APP_BASE}${path}`;
}

/** The links of a list whose pages the build can name; none when it names no site. */
export function siteLinks(entries: { label: string; path: string }[]): { label: string; url: string }[] {
  return entries.flatMap(({ label, path }) => {
    const url = sitePage(path);
    return url ? [{ label, url }] : [];
  });
}
