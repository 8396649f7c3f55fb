import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createI18n } from "../lib/i18n";
import { TranslationProvider } from "../lib/i18n-react";
import type { TransferProgress } from "../lib/progress";
import { PROGRESS_QUIET_MS } from "../stores/progressMotion";
import { PingDot } from "./PingDot";
import { TransferProgressCard } from "./TransferProgressCard";

const i18n = createI18n({ en: { common: { transfer: { eta: "ETA" } } } }, "en");

function show(progress: Partial<TransferProgress>) {
  const record: TransferProgress = { bytesTransferred: 0, totalBytes: 0, speedBps: 0, percentage: 0, ...progress };
  const { container } = render(
    <TranslationProvider i18n={i18n}>
      <TransferProgressCard progress={record} />
    </TranslationProvider>,
  );
  const bar = screen.getByRole("progressbar");
  return {
    text: container.textContent ?? "",
    width: bar.style.width,
    green: bar.style.background.includes("#16A34A") || bar.style.background.includes("rgb(22, 163, 74)"),
    dot: screen.queryByTestId("progress-dot") !== null,
  };
}

describe("TransferProgressCard", () => {
  it.each([
    [0, "Transferring", "0.0%", "0%", false, false],
    [42.345, "Transferring", "42.3%", "42.345%", false, true],
    [100, "Complete", "100.0%", "100%", true, false],
    [250, "Complete", "100.0%", "100%", true, false],
    [-5, "Transferring", "0.0%", "0%", false, false],
  ])("percentage %d: %s, %s", (percentage, label, shown, width, green, moving) => {
    const card = show({ percentage });
    expect(card.text).toContain(label);
    expect(card.text).toContain(shown);
    expect(card.width).toBe(width);
    expect(card.green).toBe(green);
    expect(card.dot).toBe(moving);
  });

  it.each([
    // Sizes read as on every other screen.
    [{ bytesTransferred: 1_572_864, totalBytes: 3_145_728 }, "1.5 MB / 3.0 MB"],
    [{ bytesTransferred: 0, totalBytes: 300_441 }, "0 B / 293 KB"],
    [{ speedBps: 1_048_576 }, "1.00 MB/s"],
    [{ speedBps: 1000 }, "1.0 KB/s"],
    [{ speedBps: 0 }, "0.0 KB/s"],
    [{ etaSeconds: 125.9 }, "ETA 2 min 5 sec"],
  ])("shows %j as %s", (progress, text) => {
    expect(show(progress).text).toContain(text);
  });

  it("shows no time left without an estimate", () => {
    expect(show({ percentage: 50 }).text).not.toContain("ETA");
  });

  describe("status dots", () => {
    afterEach(() => vi.useRealTimers());

    // A card beside another screen's dot (the header's, the banner's).
    function screenWith(progress: Partial<TransferProgress>) {
      const card = (next: Partial<TransferProgress>) => (
        <TranslationProvider i18n={i18n}>
          <PingDot testId="header-dot" />
          <TransferProgressCard progress={{ bytesTransferred: 0, totalBytes: 1_000_000_000, speedBps: 0, percentage: 0, ...next }} />
        </TranslationProvider>
      );
      const view = render(card(progress));
      const halo = () => screen.getByTestId("header-dot").querySelector("[data-halo]")!.getAttribute("data-halo");
      return { halo, show: (next: Partial<TransferProgress>) => view.rerender(card(next)), unmount: view.unmount };
    }

    it("rest while the shown progress changes and pulse once it stands still, at the end too, or goes away", () => {
      vi.useFakeTimers();
      const view = screenWith({ percentage: 10, bytesTransferred: 100_000_000 });
      expect(view.halo()).toBe("resting");
      act(() => vi.advanceTimersByTime(PROGRESS_QUIET_MS - 100));
      // Bytes that do not change what is shown are no visible movement.
      view.show({ percentage: 10.001, bytesTransferred: 100_010_000 });
      act(() => vi.advanceTimersByTime(100));
      expect(view.halo()).toBe("pulsing");
      view.show({ percentage: 10.2, bytesTransferred: 102_000_000 });
      expect(view.halo()).toBe("resting");
      // The end (a save that follows) counts as standing still: the halo
      // wakes after the same quiet time, not at once.
      view.show({ percentage: 100, bytesTransferred: 1_000_000_000 });
      expect(view.halo()).toBe("resting");
      act(() => vi.advanceTimersByTime(PROGRESS_QUIET_MS));
      expect(view.halo()).toBe("pulsing");
      view.show({ percentage: 50, bytesTransferred: 500_000_000 });
      expect(view.halo()).toBe("resting");
      view.unmount();
      render(<PingDot testId="header-dot" />);
      expect(screen.getByTestId("header-dot").querySelector("[data-halo]")!.getAttribute("data-halo")).toBe("pulsing");
    });
  });

  // Each redraw lays out the card alone: it keeps the height of its content,
  // measured again when its width changes (a narrower window wraps texts).
  it("holds its height as a layout boundary, measured again at a new width", () => {
    let width = 540;
    let height = 62;
    let resized: (() => void) | undefined;
    vi.stubGlobal("ResizeObserver", class {
      constructor(callback: () => void) { resized = callback; }
      observe() {}
      disconnect() {}
    });
    const measure = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => new DOMRect(0, 0, width, height));
    try {
      render(
        <TranslationProvider i18n={i18n}>
          <TransferProgressCard progress={{ bytesTransferred: 1, totalBytes: 10, speedBps: 1, percentage: 10 }} />
        </TranslationProvider>,
      );
      const card = screen.getByTestId("transfer-progress");
      expect([card.style.height, card.style.contain]).toEqual(["62px", "size layout"]);
      height = 80;
      act(() => resized?.());
      expect(card.style.height).toBe("62px");
      width = 400;
      act(() => resized?.());
      expect([card.style.height, card.style.contain]).toEqual(["80px", "size layout"]);
    } finally {
      measure.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});
