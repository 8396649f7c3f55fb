import { create } from "zustand";
import { persist } from "zustand/middleware";
import { followOtherWindows, localStorageBackend, recordStorage } from "../lib/persisted";
import { THEME_KEY, type Theme } from "../lib/theme";

export type { Theme };
export { THEME_KEY };

interface ThemeState {
  activeTheme: Theme;
  setTheme(theme: Theme): void;
}

export const useThemeStore = create<ThemeState>()(
  persist(
    (set) => ({
      activeTheme: "auto",
      setTheme: (activeTheme) => set({ activeTheme }),
    }),
    {
      name: THEME_KEY,
      version: 0,
      storage: recordStorage<Pick<ThemeState, "activeTheme">>(localStorageBackend),
      partialize: (state) => ({ activeTheme: state.activeTheme }),
    },
  ),
);

followOtherWindows(useThemeStore, THEME_KEY);
