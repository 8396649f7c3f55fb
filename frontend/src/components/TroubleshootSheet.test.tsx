import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import { TroubleshootSheet } from "./TroubleshootSheet";
import { GENERAL_ISSUES, platformIssues } from "./troubleshootIssues";

it("opens with the platform section unfolded and every issue closed, each time", () => {
  render(<TroubleshootSheet />);
  fireEvent.click(screen.getByRole("button", { name: "Troubleshoot" }));
  expect(screen.getByText("Common transfer issues and how to fix them. Tap any problem to see steps.")).toBeTruthy();
  expect(screen.queryByText("Steps")).toBeNull();

  fireEvent.click(screen.getByText('Transfer fails with "Permission denied"'));
  fireEvent.click(screen.getByText("Transfer is very slow"));
  expect(screen.getAllByText("Steps")).toHaveLength(2);
  // Outside Windows the section is the Linux one, its steps in the interface's font.
  const step = screen.getByText("Check that your Downloads folder exists and belongs to you");
  expect(step.className).not.toContain("font-mono");

  fireEvent.click(screen.getByRole("button", { name: "Linux" }));
  expect(screen.queryByText("Transfer is stuck at 0% or never starts")).toBeNull();
  expect(screen.getAllByText("Steps")).toHaveLength(1);

  fireEvent.click(screen.getByRole("button", { name: "Close" }));
  fireEvent.click(screen.getByRole("button", { name: "Troubleshoot" }));
  expect(screen.getByText("Transfer is stuck at 0% or never starts")).toBeTruthy();
  expect(screen.queryByText("Steps")).toBeNull();
});

it("offers the Windows section on Windows, and no step points to a control the app does not have", () => {
  for (const section of [platformIssues(true), platformIssues(false)]) {
    for (const issue of [...section.issues, ...GENERAL_ISSUES]) {
      for (const text of [issue.solution, ...issue.steps]) expect(text).not.toMatch(/folder icon/i);
    }
  }
  expect(platformIssues(true).label).toBe("Windows");
  expect(platformIssues(true).issues[1]!.steps[1]).toBe("Make sure that folder is inside your user folder, not directly on C:\\ or in Program Files");
  expect(platformIssues(false).label).toBe("Linux");
});
