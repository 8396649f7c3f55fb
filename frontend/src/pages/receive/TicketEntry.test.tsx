import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { INCORRECT_PASSWORD_TEXT } from "../../lib/ticketPassword";
import { TicketEntry, type TicketEntryProps } from "./TicketEntry";

const LOCKED = "blob::pw:v1.salt.iv.sealed";

function renderEntry(props: Partial<TicketEntryProps> = {}) {
  const handlers = { onTicketChange: vi.fn(), onReceive: vi.fn(), onUnlock: vi.fn(async (_password: string): Promise<string | null> => null) };
  const all: TicketEntryProps = {
    ticket: "",
    isReceiving: false,
    isLocked: false,
    ticketState: "valid",
    ticketProblem: null,
    previewMetadata: null,
    isPreviewLoading: false,
    ...handlers,
    ...props,
  };
  const view = render(<TicketEntry {...all} />);
  return { ...all, ...handlers, view };
}

// Handlers that do nothing, for a re-render.
function renderProps(): TicketEntryProps {
  return {
    ticket: "",
    isReceiving: false,
    isLocked: false,
    ticketState: "valid",
    ticketProblem: null,
    previewMetadata: null,
    isPreviewLoading: false,
    onTicketChange: () => {},
    onReceive: () => {},
    onUnlock: async () => null,
  };
}

const button = () => screen.getByRole("button", { name: /Connect|Verif|Unlock/ }) as HTMLButtonElement;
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
    { name: "empty", ticket: "  ", isReceiving: false, ticketState: "empty" as const },
    { name: "receiving", ticket: "blobABC", isReceiving: true, ticketState: "valid" as const },
    { name: "the text is being checked", ticket: "blobABC", isReceiving: false, ticketState: "checking" as const },
    { name: "the text is not a ticket", ticket: "hello", isReceiving: false, ticketState: "invalid" as const },
  ])("offers nothing to press while $name", ({ ticket, isReceiving, ticketState }) => {
    const { onReceive } = renderEntry({ ticket, isReceiving, ticketState });
    expect(button().disabled).toBe(true);
    fireEvent.keyDown(ticketField(), { key: "Enter" });
    expect(onReceive).not.toHaveBeenCalled();
  });

  it("says at once what is wrong with the text, in a line that keeps its height", () => {
    const { view } = renderEntry({ ticket: "hello", ticketState: "invalid", ticketProblem: "This is not a transfer code." });
    const line = screen.getByTestId("ticket-status");
    expect(line.textContent).toBe("This is not a transfer code.");
    expect(line.className).toContain("min-h-8");
    view.rerender(<TicketEntry {...{ ...renderProps(), ticket: "blobABC" }} />);
    expect(screen.getByTestId("ticket-status").textContent).toBe("");
    expect(screen.getByTestId("ticket-status").className).toContain("min-h-8");
  });

  it("unlocks a locked ticket, and connects only on a second press after the preview", async () => {
    const props = { ticket: LOCKED, isLocked: true, ticketState: "locked" as const, previewMetadata: { fileName: "secret.pdf", size: 1 } };
    const { onUnlock, onReceive, view } = renderEntry(props);
    onUnlock.mockResolvedValueOnce(INCORRECT_PASSWORD_TEXT);
    expect(screen.getByText("Password protected transfer")).toBeTruthy();
    expect(screen.queryByTestId("ticket-preview")).toBeNull();
    expect(button().textContent).toBe("Unlock");
    expect(button().disabled).toBe(true);

    const field = screen.getByPlaceholderText("Enter password...");
    fireEvent.change(field, { target: { value: "wrong" } });
    await act(async () => fireEvent.submit(field.closest("form")!));
    expect(screen.getByRole("alert").textContent).toBe(INCORRECT_PASSWORD_TEXT);
    expect(onReceive).not.toHaveBeenCalled();

    // Typing again empties the line but keeps its place.
    fireEvent.change(field, { target: { value: "right" } });
    expect(screen.getByRole("alert").textContent).toBe("");
    expect(screen.getByRole("alert").className).toContain("min-h-4");
    await act(async () => fireEvent.click(button()));
    expect(onUnlock).toHaveBeenLastCalledWith("right");
    expect(onReceive).not.toHaveBeenCalled();

    // Unlocked: the card shows what is offered and the button connects.
    view.rerender(<TicketEntry {...renderProps()} {...props} onReceive={onReceive} onUnlock={onUnlock} isLocked={false} ticketState="valid" />);
    expect(screen.getByTestId("ticket-preview").textContent).toContain("secret.pdf");
    expect(button().textContent).toBe("Connect & Receive");
    await act(async () => fireEvent.click(button()));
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
    expect(card.textContent).toContain("Ada's PC · windows");
    expect(card.querySelector("[data-testid=device-icon]")?.tagName.toLowerCase()).toBe("svg");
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
    expect(screen.getByTestId("ticket-status").textContent).toBe("Verifying transfer code...");
  });
});
