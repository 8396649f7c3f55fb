import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const notFoundTexts = { notFound: { title: "Page Not Found", subtitle: "This page doesn't exist or has been moved.", goBack: "Go Back", goHome: "Home" } };
vi.mock("../lib/translations", async () => {
  const { createI18n } = await import("../lib/i18n");
  return { i18n: createI18n({ en: { common: notFoundTexts } }, "en") };
});

/** A fresh window at a path, with the settings file holding `stored`. */
async function openWindow(label: string, path: string, stored?: Record<string, unknown>) {
  vi.resetModules();
  fake.reset();
  fake.setWindowLabel(label);
  installFakeStoreFiles(stored ? { "settings.json": { app_settings: JSON.stringify({ state: stored, version: 0 }) } } : {});
  fake.handle("toggle_dropzone", () => null);
  const { AppProviders } = await import("./AppProviders");
  const { routes } = await import("./routes");
  const settings = await import("../stores/settings");
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <AppProviders>
      <RouterProvider router={router} />
    </AppProviders>,
  );
  await act(() => settings.whenSettingsLoaded());
  return { router, settings };
}

beforeAll(async () => {
  // Transform the page's module graph once, outside the timed tests.
  await import("./routes");
  await import("./AppProviders");
});

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("routes", () => {
  it.each([
    ["/", "tab", "Send"],
    ["/settings", "heading", "Settings"],
    ["/tray", "heading", "QuillFerry"],
    ["/dropzone", "heading", "Quill DropZone"],
  ] as const)("%s shows its page", async (path, role, name) => {
    await openWindow("main", path);
    expect(screen.getByRole(role, { name })).toBeTruthy();
  });

  it("shows an unknown path without the frame, and Home leads back into it", async () => {
    const { router } = await openWindow("main", "/nowhere");
    expect(screen.getByText("404")).toBeTruthy();
    expect(screen.getByText("Page Not Found")).toBeTruthy();
    expect(screen.queryByRole("navigation")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Home" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/"));
    expect(screen.getByRole("navigation")).toBeTruthy();
  });
});

describe("drop zone synchroniser", () => {
  it("shows the drop zone from the main window once the stored setting has loaded", async () => {
    await openWindow("main", "/", { enableDropZone: true });
    await waitFor(() => expect(fake.calls("toggle_dropzone").at(-1)).toEqual({ show: true }));
  });

  it("follows changes of the setting", async () => {
    const { settings } = await openWindow("main", "/");
    await waitFor(() => expect(fake.calls("toggle_dropzone")).toEqual([{ show: false }]));
    act(() => settings.useAppSettingStore.getState().setEnableDropZone(true));
    await waitFor(() => expect(fake.calls("toggle_dropzone").at(-1)).toEqual({ show: true }));
  });

  it.each(["dropzone", "tray-popup"])("never touches the drop zone from the %s window", async (label) => {
    await openWindow(label, "/dropzone", { enableDropZone: true });
    // The window has learnt its label and acted on it.
    const answered = await act(() => fake.labelsAnswered());
    expect(answered).toContain(label);
    expect(fake.calls("toggle_dropzone")).toEqual([]);
  });
});
