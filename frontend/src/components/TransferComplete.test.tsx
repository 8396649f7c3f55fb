import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TransferMetadata } from "../lib/completion";
import { trackTransferComplete } from "../lib/usageCounter";
import { TransferComplete } from "./TransferComplete";

vi.mock("../lib/usageCounter", () => ({ trackTransferComplete: vi.fn() }));

const base: TransferMetadata = {
  fileName: "holiday.mov",
  fileSize: 5_242_880,
  duration: 2000,
  startTime: 1_000,
  endTime: 3_000,
  pathType: "file",
};

function rows(): Record<string, string> {
  const list = document.querySelector("dl") as HTMLElement;
  const out: Record<string, string> = {};
  for (const row of Array.from(list.children)) {
    out[within(row as HTMLElement).getByRole("term").textContent ?? ""] = within(row as HTMLElement).getByRole("definition").textContent ?? "";
  }
  return out;
}

function show(metadata: Partial<TransferMetadata>) {
  const onDone = vi.fn();
  render(<TransferComplete metadata={{ ...base, ...metadata }} onDone={onDone} />);
  return onDone;
}

beforeEach(() => {
  vi.mocked(trackTransferComplete).mockClear();
});

describe("TransferComplete", () => {
  it("summarises a completed send and counts it when the user starts over", () => {
    const onDone = show({});
    expect(screen.getByText("Transfer Completed Successfully")).toBeTruthy();
    expect(screen.getByText("Your file was delivered securely.")).toBeTruthy();
    expect(rows()).toEqual({ File: "holiday.mov", "File size": "5.0 MB", Duration: "2.0s", "Avg speed": "2.50 MB/s" });
    fireEvent.click(screen.getByRole("button", { name: /New Transfer/ }));
    expect(trackTransferComplete).toHaveBeenCalledWith(5_242_880, "sender", 2000);
    expect(onDone).toHaveBeenCalledOnce();
  });

  it.each([
    { name: "a stopped send as cancelled", metadata: {}, title: "Transfer Cancelled", subtitle: "The transfer was cancelled before completion." },
    { name: "a failed send as failed, with its reason", metadata: { failure: "The receiver went away." }, title: "Transfer Failed", subtitle: "The receiver went away." },
  ])("shows $name, with dashes, and counts nothing", ({ metadata, title, subtitle }) => {
    const onDone = show({ wasStopped: true, fileSize: 0, duration: 0, ...metadata });
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(subtitle)).toBeTruthy();
    expect(screen.getByTestId("completion-mark").dataset.stopped).toBe("true");
    expect(rows()).toEqual({ File: "holiday.mov", "File size": "—", Duration: "—", "Avg speed": "—" });
    fireEvent.click(screen.getByRole("button", { name: /New Transfer/ }));
    expect(trackTransferComplete).not.toHaveBeenCalled();
    expect(onDone).toHaveBeenCalledOnce();
  });

  it("shows where a receive saved its items, and counts nothing", () => {
    show({ downloadPath: "/home/ana/Downloads", fileSize: 512_000, duration: 1000 });
    expect(rows()).toEqual({
      File: "holiday.mov",
      "Saved to": "/home/ana/Downloads",
      "File size": "500 KB",
      Duration: "1.0s",
      "Avg speed": "500.0 KB/s",
    });
    fireEvent.click(screen.getByRole("button", { name: /New Transfer/ }));
    expect(trackTransferComplete).not.toHaveBeenCalled();
  });

  it("names a folder send as a folder with its total size", () => {
    show({ pathType: "directory", fileName: "Photos", duration: 0 });
    expect(rows()).toEqual({ Folder: "Photos", "Total size": "5.0 MB", Duration: "—", "Avg speed": "—" });
  });

  it.each([
    [999, "999ms"],
    [59_999, "60.0s"],
    [60_000, "1m 0s"],
    [119_600, "2m 0s"],
    [125_400, "2m 5s"],
  ])("reads a duration of %d ms as %s", (duration, text) => {
    show({ duration });
    expect(rows().Duration).toBe(text);
  });
});
