import { useEffect, type ReactNode } from "react";
import { useThemeStore, type Theme } from "../stores/theme";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(theme: Theme, prefersDark: boolean): "dark" | "light" {
  if (theme === "auto") return prefersDark ? "dark" : "light";
  return theme;
}

function applyTheme(resolved: "dark" | "light"): void {
  const root = document.documentElement;
  root.classList.toggle("dark", resolved === "dark");
  root.classList.toggle("light", resolved === "light");
}

/** Keeps the root element's class in step with the chosen theme and, on "auto", the system's. */
export function ThemeProvider({ children }: { children: ReactNode }) {
  const activeTheme = useThemeStore((state) => state.activeTheme);

  useEffect(() => {
    applyTheme(resolveTheme(activeTheme, systemPrefersDark()));
    if (activeTheme !== "auto" || typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = (event: MediaQueryListEvent) => applyTheme(event.matches ? "dark" : "light");
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [activeTheme]);

  return <>{children}</>;
}
