// The page's entry. In the main window it shows the frame that index.html
// holds, in the stored theme, and lets it be painted before the interface's
// code is compiled and run, so the window is drawn at once. The small windows
// (tray popup, drop zone) show nothing until the interface is there, and a
// window that is not on screen loads the interface without waiting for a frame.
import { applyTheme, resolveTheme, systemPrefersDark } from "./lib/theme";
import { useThemeStore } from "./stores/theme";

let started = false;
function load(): void {
  if (started) return;
  started = true;
  void import("./start").then(({ start }) => start());
}

const mainWindow = location.pathname === "/" || location.pathname === "/index.html";
if (mainWindow && document.visibilityState === "visible") {
  applyTheme(resolveTheme(useThemeStore.getState().activeTheme, systemPrefersDark()));
  document.documentElement.setAttribute("data-boot-frame", "");
  requestAnimationFrame(() => setTimeout(load, 0));
  // Frames stop when the window is hidden before its first one.
  setTimeout(load, 100);
} else {
  load();
}
