import { afterEach, describe, expect, it, vi } from "vitest";
import { useThemeStore } from "../stores/theme";
import { BOOT_FRAME_ATTRIBUTE, bootFrameScript, bootFrameSettings } from "./bootFrame";
import { THEME_KEY } from "./theme";

const root = document.documentElement;

function systemPrefers(dark: boolean) {
  vi.stubGlobal("matchMedia", () => ({ matches: dark }));
}

/** Runs the inline script at `path` and tells what it left on the root element. */
function runAt(path: string): { frame: boolean; theme: string[] } {
  history.replaceState(null, "", path);
  new Function(bootFrameScript())();
  return {
    frame: root.hasAttribute(BOOT_FRAME_ATTRIBUTE),
    theme: [...root.classList].filter((c) => c === "dark" || c === "light"),
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  root.className = "";
  root.removeAttribute(BOOT_FRAME_ATTRIBUTE);
  history.replaceState(null, "", "/");
  useThemeStore.setState({ activeTheme: "auto" });
});

describe("bootFrameScript", () => {
  it.each([
    { stored: { state: { activeTheme: "dark" }, version: 0 }, system: false, theme: "dark" },
    { stored: { state: { activeTheme: "light" }, version: 0 }, system: true, theme: "light" },
    { stored: { state: { activeTheme: "auto" }, version: 0 }, system: true, theme: "dark" },
    { stored: null, system: false, theme: "light" },
    { stored: null, system: true, theme: "dark" },
    // The store ignores a record of another version or one without a state.
    { stored: { state: { activeTheme: "dark" }, version: 1 }, system: false, theme: "light" },
    { stored: { activeTheme: "dark" }, system: false, theme: "light" },
    { stored: "{not json", system: true, theme: "dark" },
  ])("shows the main window's frame in the stored theme: $stored, system dark $system", ({ stored, system, theme }) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    systemPrefers(system);
    expect(runAt("/")).toEqual({ frame: true, theme: [theme] });
  });

  it("reads the record the theme store writes", () => {
    systemPrefers(false);
    useThemeStore.getState().setTheme("dark");
    expect(runAt("/index.html")).toEqual({ frame: true, theme: ["dark"] });
  });

  it("leaves the small windows and a hidden main window as they are", () => {
    localStorage.setItem(THEME_KEY, JSON.stringify({ state: { activeTheme: "dark" }, version: 0 }));
    for (const path of ["/tray", "/dropzone"]) expect(runAt(path)).toEqual({ frame: false, theme: [] });
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    expect(runAt("/")).toEqual({ frame: false, theme: [] });
  });

  it("cannot be ended early by a setting", () => {
    const script = bootFrameScript({ ...bootFrameSettings, themeKey: "</script><script>alert(1)</script>" });
    expect(script).not.toContain("</script>");
  });
});
