import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { describe, expect, it, vi } from "vitest";
import { AddContactDialog } from "../../pages/inbox/AddContactDialog";
import { AvatarPicker } from "../../pages/inbox/Avatar";

// The dialogs of the inbox that render without the cloud service: each is
// named by its title, holds the focus and closes on Escape.
const dialogs: [string, (onClose: () => void) => ReactElement, { outsidePressCloses: boolean }][] = [
  ["Add Contact", (onClose) => <AddContactDialog myDeviceId="dev-me" myDeviceName="Desk" onAdd={() => {}} onClose={onClose} />, { outsidePressCloses: false }],
  ["Avatar for Ana", (onClose) => <AvatarPicker deviceId="dev-ana" name="Ana" onClose={onClose} />, { outsidePressCloses: true }],
];

describe.each(dialogs)("the dialog %s", (title, make, { outsidePressCloses }) => {
  function open() {
    const onClose = vi.fn();
    render(
      <>
        <button type="button">behind</button>
        {make(onClose)}
      </>,
    );
    return { onClose, dialog: screen.getByRole("dialog", { name: title }) };
  }

  it("is named by its title and takes the focus", () => {
    const { dialog } = open();
    expect(screen.getByRole("heading", { name: title }).closest('[role="dialog"]')).toBe(dialog);
    expect(dialog.contains(document.activeElement)).toBe(true);
    // The page behind is out of reach while the dialog is open.
    expect(screen.queryByRole("button", { name: "behind" })).toBeNull();
  });

  it("closes on Escape and on its Close button", () => {
    const { onClose, dialog } = open();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it(`${outsidePressCloses ? "closes" : "stays open"} on a press outside it`, async () => {
    const { onClose, dialog } = open();
    // The dialog starts listening for outside presses in a task queued as it
    // opens; one queued after it runs once that one has.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const overlay = dialog.parentElement!;
    fireEvent.pointerDown(overlay);
    fireEvent.click(overlay);
    expect(onClose).toHaveBeenCalledTimes(outsidePressCloses ? 1 : 0);
  });
});
