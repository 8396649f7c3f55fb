// Turning the theme choice into the root element's class.

/** The colour theme chosen: one of the two, or the system's. */
export type Theme = "dark" | "light" | "auto";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

/** Name of the stored record of the theme choice (local storage, shared by the windows). */
export const THEME_KEY = "active-theme";

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(theme: Theme, prefersDark: boolean): "dark" | "light" {
  if (theme === "auto") return prefersDark ? "dark" : "light";
  return theme;
}

/** The root carries "dark" exactly when the theme is dark, and "light" exactly when it is light. */
export function applyTheme(resolved: "dark" | "light"): void {
  const root = document.documentElement;
  root.classList.toggle("dark", resolved === "dark");
  root.classList.toggle("light", resolved === "light");
}
