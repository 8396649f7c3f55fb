import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { INCORRECT_PASSWORD_TEXT } from "../../lib/ticketPassword";
import { TicketEntry, type TicketEntryProps } from "./TicketEntry";

const LOCKED = "blob::pw:v1.salt.iv.sealed";

function renderEntry(props: Partial<TicketEntryProps> = {}) {
  const handlers = { onTicketChange: vi.fn(), onReceive: vi.fn(), onUnlock: vi.fn(async (_password: string): Promise<string | null> => null) };
  const all: TicketEntryProps = { ticket: "", isReceiving: false, isLocked: false, previewMetadata: null, isPreviewLoading: false, ...handlers, ...props };
  const view = render(<TicketEntry {...all} />);
  return { ...all, ...handlers, view };
}

const button = () => screen.getByRole("button", { name: /Connect|Verif/ }) as HTMLButtonElement;
const ticketField = () => screen.getByPlaceholderText("Paste transfer code here...");

describe("TicketEntry", () => {
  it("receives a plain ticket on Enter, and Shift+Enter stays in the field", () => {
    const { onReceive } = renderEntry({ ticket: "blobABC" });
    expect(button().textContent).toBe("Connect & Receive");
    expect(screen.queryByPlaceholderText("Enter password...")).toBeNull();
    fireEvent.keyDown(ticketField(), { key: "Enter", shiftKey: true });
    expect(onReceive).not.toHaveBeenCalled();
    fireEvent.keyDown(ticketField(), { key: "Enter" });
    expect(onReceive).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: "empty", ticket: "  ", isReceiving: false },
    { name: "receiving", ticket: "blobABC", isReceiving: true },
  ])("offers nothing to press while $name", ({ ticket, isReceiving }) => {
    renderEntry({ ticket, isReceiving });
    expect(button().disabled).toBe(true);
  });

  it("asks the password of a locked ticket and receives only once it unlocks", async () => {
    const { onUnlock, onReceive } = renderEntry({ ticket: LOCKED, isLocked: true, previewMetadata: { fileName: "secret.pdf", size: 1 } });
    onUnlock.mockResolvedValueOnce(INCORRECT_PASSWORD_TEXT);
    expect(screen.getByText("Password protected transfer")).toBeTruthy();
    expect(screen.queryByTestId("ticket-preview")).toBeNull();
    expect(button().textContent).toBe("Verify & Connect");
    expect(button().disabled).toBe(true);

    const field = screen.getByPlaceholderText("Enter password...");
    fireEvent.change(field, { target: { value: "wrong" } });
    await act(async () => fireEvent.submit(field.closest("form")!));
    expect(screen.getByRole("alert").textContent).toBe(INCORRECT_PASSWORD_TEXT);
    expect(onReceive).not.toHaveBeenCalled();

    fireEvent.change(field, { target: { value: "right" } });
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.click(button()));
    expect(onUnlock).toHaveBeenLastCalledWith("right");
    expect(onReceive).toHaveBeenCalledTimes(1);
  });

  it("empties the password when the ticket is edited", () => {
    const { onTicketChange } = renderEntry({ ticket: LOCKED, isLocked: true, prefillPassword: "given" });
    const field = screen.getByPlaceholderText("Enter password...") as HTMLInputElement;
    expect(field.value).toBe("given");
    fireEvent.change(ticketField(), { target: { value: `${LOCKED}x` } });
    expect(onTicketChange).toHaveBeenCalledWith(`${LOCKED}x`);
    expect(field.value).toBe("");
  });

  it("shows the preview card and falls back to the file-type icon for a broken thumbnail", () => {
    renderEntry({
      ticket: "blobABC",
      previewMetadata: { fileName: ".quillferry-compressed-My_Photos_1712345678901.tar.zst", size: 2048, thumbnail: "QUJD", deviceName: "Ada's PC", deviceOs: "windows" },
    });
    const card = screen.getByTestId("ticket-preview");
    expect(card.textContent).toContain("💻Ada's PC · windows");
    expect(card.textContent).toContain("My Photos");
    expect(card.textContent).toContain("2.0 KB · Ready");
    const image = card.querySelector("img")!;
    expect(image.getAttribute("src")).toBe("data:image/jpeg;base64,QUJD");
    fireEvent.error(image);
    expect(card.querySelector("img")).toBeNull();
    expect(card.querySelector("svg[data-kind]")).toBeTruthy();
  });

  it("shows the loading line while a preview is on its way", () => {
    renderEntry({ ticket: "blobABC", isPreviewLoading: true });
    expect(screen.getByRole("status").textContent).toBe("Verifying transfer code...");
  });
});
