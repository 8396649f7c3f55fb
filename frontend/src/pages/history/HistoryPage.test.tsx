import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { useHistoryStore } from "../../stores/history";
import { HistoryPage } from "./HistoryPage";

const add = (fileName: string, status: "completed" | "cancelled" = "completed", failure?: string) =>
  useHistoryStore.getState().addRecord({ direction: "sent", status, fileName, fileSize: 2048, duration: 1000, timestamp: Date.now(), ...(failure ? { failure } : {}) });

beforeEach(() => {
  useHistoryStore.setState({ records: [] });
});

describe("HistoryPage", () => {
  it("shows the empty state without records", () => {
    render(<HistoryPage />);
    expect(screen.getByText("No transfers yet")).toBeTruthy();
    expect(screen.getByText("Sent and received files will appear here")).toBeTruthy();
  });

  it("marks a failed transfer as failed with its reason, and files it with the unfinished ones", () => {
    add("annual-report.pdf");
    add("holiday.mov", "cancelled");
    add("slides.key", "cancelled", "The receiver went away.");
    render(<HistoryPage />);
    const failed = screen.getByText("Failed");
    expect(failed.getAttribute("title")).toBe("The receiver went away.");
    expect(screen.getByText("Cancelled").getAttribute("title")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "failed" }));
    expect(screen.getByText("2 / 3 transfers")).toBeTruthy();
    // Stored as every unfinished transfer is.
    expect(JSON.parse(localStorage.getItem("quill_transfer_history") ?? "null").state.records[0]).toMatchObject({ status: "cancelled", failure: "The receiver went away." });
  });

  it("filters, searches, shows statistics and clears", () => {
    add("annual-report.pdf");
    add("holiday.mov", "cancelled");
    render(<HistoryPage />);
    expect(screen.getByText("2 / 2 transfers")).toBeTruthy();
    expect(screen.getByText("Cancelled")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "failed" }));
    expect(screen.getByText("1 / 2 transfers")).toBeTruthy();
    expect(screen.queryByText("annual-report.pdf")).toBeNull();

    fireEvent.change(screen.getByPlaceholderText("Search by file name…"), { target: { value: "REPORT" } });
    expect(screen.getByText("No results")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(screen.getByText("holiday.mov")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Stats" }));
    expect(screen.getByTestId("history-stats").textContent).toBe("2.0 KBTotal1Sent0Received2.0 KB/sAvg speed");

    act(() => fireEvent.click(screen.getByRole("button", { name: "Clear" })));
    expect(screen.getByText("No transfers yet")).toBeTruthy();
  });
});
