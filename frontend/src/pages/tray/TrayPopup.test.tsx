import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { installFakeShare, type FakeShare } from "../../test/fakeShare";
import { TrayPopup, type TrayNearbyOffer } from "./TrayPopup";
import { createTrayStore, type TrayStore } from "./trayStore";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const PEER = { id: "p1", name: "Desk", os: "linux", ip: "10.0.0.2", port: 5000, lastSeen: 1 };
let native: FakeShare;
let store: TrayStore;

async function drop(...paths: string[]) {
  await act(async () => {
    fake.emit("quill://drag-drop", { type: "drop", paths, position: { x: 0, y: 0 } });
  });
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake.reset();
  native = installFakeShare();
  fake.handle("scan_nearby_peers", () => [PEER]);
  store = createTrayStore();
});
afterEach(() => {
  store.dispose();
  vi.unstubAllGlobals();
});

describe("TrayPopup", () => {
  it("turns a drop into a shown ticket, and \"Send another file\" brings the drop area back", async () => {
    render(<TrayPopup store={store} />);
    expect(screen.getByText("Drag & Drop Files Here")).toBeTruthy();
    await drop("/home/ana/a.txt");
    expect(screen.getByText("Transfer Code Ready!")).toBeTruthy();
    expect(screen.getByText(native.running!)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Send another file")));
    expect(screen.getByText("Drag & Drop Files Here")).toBeTruthy();
    expect(native.running).toBeNull();
  });

  it("shows a refused drop's reason under the drop area", async () => {
    native.startElsewhere("blob-main");
    render(<TrayPopup store={store} />);
    await drop("/a");
    expect(screen.getByRole("alert").textContent).toBe("Already sharing a file. Please stop current share first.");
  });

  it("lists nearby devices; rows offer only when the offer branch is there", async () => {
    const offer: TrayNearbyOffer = { pick: vi.fn(async () => "/picked.jpg"), post: vi.fn(async () => {}) };
    const { unmount } = render(<TrayPopup store={store} />);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Nearby" })));
    expect(screen.getByText("Desk")).toBeTruthy();
    expect(screen.getByText("Linux")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Desk/ })).toBeNull();
    unmount();

    render(<TrayPopup store={store} nearbyOffer={offer} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Desk/ })));
    expect(offer.post).toHaveBeenCalledWith(PEER, native.running, "/picked.jpg");
    // The offered share is this window's: shown on the Transfer tab, where it can be stopped.
    expect(screen.getByRole("tab", { name: "Transfer" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("Transfer Code Ready!")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Offered to Desk");
  });

  it("shows an offer the device did not get under the shared code, and tries again", async () => {
    const post = vi.fn<TrayNearbyOffer["post"]>().mockRejectedValueOnce(new TypeError("Load failed")).mockResolvedValue();
    render(<TrayPopup store={store} nearbyOffer={{ pick: async () => "/picked.jpg", post }} />);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Nearby" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Desk/ })));
    expect(screen.getByText("Transfer Code Ready!")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Could not reach Desk. Make sure they have QuillFerry open.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    expect(post).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("Offered to Desk");
  });

  it("shows on the Nearby tab an offer whose share was refused", async () => {
    native.startElsewhere("blob-main");
    render(<TrayPopup store={store} nearbyOffer={{ pick: async () => "/home/ana/photo.jpg", post: vi.fn() }} />);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Nearby" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Desk/ })));
    expect(screen.getByRole("alert").textContent).toBe(
      "Could not offer photo.jpg to Desk: Already sharing a file. Please stop current share first.",
    );
  });

  it("names the devices a broadcast text did not reach, instead of \"Sent to Nearby!\"", async () => {
    fake.handle("scan_nearby_peers", () => [PEER, { ...PEER, id: "p2", name: "Phone", ip: "10.0.0.3" }]);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => (url.includes("10.0.0.3") ? new Response(null, { status: 503 }) : new Response(null, { status: 200 }))),
    );
    render(<TrayPopup store={store} />);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Clipboard" })));
    fireEvent.change(screen.getByPlaceholderText("Type or paste text here..."), { target: { value: "hi" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Broadcast Text" })));
    expect(screen.getByRole("alert").textContent).toBe("Not delivered to Phone.");
    expect(screen.queryByText("Sent to Nearby!")).toBeNull();
    expect(screen.getByRole("button", { name: "Try Again" })).toBeTruthy();
  });

  it("keeps \"Broadcast Text\" disabled for a blank text", async () => {
    render(<TrayPopup store={store} />);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Clipboard" })));
    const button = screen.getByRole("button", { name: "Broadcast Text" }) as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText("Type or paste text here..."), { target: { value: "   " } });
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Type or paste text here..."), { target: { value: "hi" } });
    expect(button.disabled).toBe(false);
  });

  it("the close button hides the popup", async () => {
    fake.handle("close_tray_popup", () => null);
    render(<TrayPopup store={store} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close" })));
    expect(fake.calls("close_tray_popup")).toHaveLength(1);
  });
});
