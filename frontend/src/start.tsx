import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";
import { AppProviders } from "./app/AppProviders";
import { routes } from "./app/routes";
import "./index.css";
import { initDeviceName } from "./stores/deviceName";
import { applyPlatformBackground, initPlatform } from "./lib/platform";
import { installAudioUnlock } from "./lib/sounds";
// The shared modules start as they load: the bridge reports ready, the
// translations take the stored language, the settings begin loading from the
// settings file and the theme and history read local storage.
import "./lib/translations";
import "./stores/settings";
import { useThemeStore } from "./stores/theme";
import { applyTheme, resolveTheme, systemPrefersDark } from "./lib/theme";

/** Mounts the interface in the page (the entry, main.ts, loads this module). */
export async function start(): Promise<void> {
  // The stored theme is known now; applying it before the first paint spares a light flash.
  applyTheme(resolveTheme(useThemeStore.getState().activeTheme, systemPrefersDark()));
  const router = createBrowserRouter(routes);
  // Screens branch on the platform from their first render, so it is asked
  // first; a shell that does not answer at once does not keep the page blank.
  const platform = await Promise.race([initPlatform(), new Promise<undefined>((resolve) => setTimeout(resolve, 1500))]);
  applyPlatformBackground(platform);
  void initDeviceName();
  installAudioUnlock();

  const root = document.getElementById("root");
  if (!root) throw new Error("The page has no element with the id \"root\"");
  createRoot(root).render(
    <StrictMode>
      <AppProviders>
        <RouterProvider router={router} />
      </AppProviders>
    </StrictMode>,
  );
}

