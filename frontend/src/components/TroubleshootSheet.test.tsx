import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import { TroubleshootSheet } from "./TroubleshootSheet";

it("opens with the platform section unfolded and every issue closed, each time", () => {
  render(<TroubleshootSheet />);
  fireEvent.click(screen.getByRole("button", { name: "Troubleshoot" }));
  expect(screen.getByText("Common transfer issues and how to fix them. Tap any problem to see steps.")).toBeTruthy();
  expect(screen.queryByText("Steps")).toBeNull();

  fireEvent.click(screen.getByText('Transfer fails with "Permission denied"'));
  fireEvent.click(screen.getByText("Transfer is very slow"));
  expect(screen.getAllByText("Steps")).toHaveLength(2);
  expect(screen.getByText("Avoid saving directly to C:\\ or Program Files").textContent).toBe("Avoid saving directly to C:\\ or Program Files");

  fireEvent.click(screen.getByRole("button", { name: "Windows" }));
  expect(screen.queryByText("Transfer is stuck at 0% or never starts")).toBeNull();
  expect(screen.getAllByText("Steps")).toHaveLength(1);

  fireEvent.click(screen.getByRole("button", { name: "Close" }));
  fireEvent.click(screen.getByRole("button", { name: "Troubleshoot" }));
  expect(screen.getByText("Transfer is stuck at 0% or never starts")).toBeTruthy();
  expect(screen.queryByText("Steps")).toBeNull();
});
