import { beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "active-theme";

async function openWindow() {
  vi.resetModules();
  return (await import("./theme")).useThemeStore;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("theme store", () => {
  it.each([
    ["nothing stored", null, "auto"],
    ["a stored choice", JSON.stringify({ state: { activeTheme: "light" }, version: 0 }), "light"],
    ["another version", JSON.stringify({ state: { activeTheme: "light" }, version: 1 }), "auto"],
  ])("%s gives %s", async (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect((await openWindow()).getState().activeTheme).toBe(expected);
  });

  it("stores only the choice, as a version-0 record", async () => {
    const store = await openWindow();
    store.getState().setTheme("dark");
    expect(localStorage.getItem(KEY)).toBe('{"state":{"activeTheme":"dark"},"version":0}');
  });
});
