import type { ReactNode } from "react";
import { ThemeProvider } from "../components/ThemeProvider";
import { TranslationProvider } from "../lib/i18n-react";
import { i18n } from "../lib/translations";
import { DropZoneSync } from "./DropZoneSync";

/** Translations outermost, then the theme; every route renders inside. */
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <TranslationProvider i18n={i18n}>
      <ThemeProvider>
        <DropZoneSync />
        {children}
      </ThemeProvider>
    </TranslationProvider>
  );
}
