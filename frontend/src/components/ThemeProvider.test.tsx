import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useThemeStore } from "../stores/theme";
import { ThemeProvider } from "./ThemeProvider";

/** A system colour preference the test can flip. */
function systemPrefers(dark: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, cb: (event: MediaQueryListEvent) => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: (event: MediaQueryListEvent) => void) => listeners.delete(cb),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    flip(next: boolean) {
      query.matches = next;
      act(() => listeners.forEach((cb) => cb({ matches: next } as MediaQueryListEvent)));
    },
    listeners,
  };
}

const classes = () => [...document.documentElement.classList].filter((c) => c === "dark" || c === "light");

afterEach(() => {
  vi.unstubAllGlobals();
  document.documentElement.className = "";
  useThemeStore.setState({ activeTheme: "auto" });
});

describe("ThemeProvider", () => {
  it("follows the system while on auto, without a reload", () => {
    const system = systemPrefers(true);
    render(<ThemeProvider>page</ThemeProvider>);
    expect(classes()).toEqual(["dark"]);
    system.flip(false);
    expect(classes()).toEqual(["light"]);
  });

  it("keeps a chosen theme whatever the system does, and stops listening", () => {
    const system = systemPrefers(false);
    render(<ThemeProvider>page</ThemeProvider>);
    act(() => useThemeStore.getState().setTheme("dark"));
    expect(classes()).toEqual(["dark"]);
    expect(system.listeners.size).toBe(0);
    system.flip(false);
    expect(classes()).toEqual(["dark"]);
  });
});
