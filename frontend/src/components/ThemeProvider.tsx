import { useEffect, type ReactNode } from "react";
import { applyTheme, DARK_QUERY, resolveTheme, systemPrefersDark } from "../lib/theme";
import { useThemeStore } from "../stores/theme";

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
