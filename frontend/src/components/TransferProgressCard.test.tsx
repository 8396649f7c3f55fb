import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createI18n } from "../lib/i18n";
import { TranslationProvider } from "../lib/i18n-react";
import type { TransferProgress } from "../lib/progress";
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
    pulsing: bar.style.animation.includes("quill-bar-glow"),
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
    expect(card.pulsing).toBe(moving);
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
});
