import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { useNearbyInboxStore } from "../../stores/nearbyInbox";
import { ClipPopup } from "./ClipPopup";
import { NearbyRequestDialog } from "./NearbyRequestDialog";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

beforeEach(() => {
  fake.reset();
  fake.handle("plugin:opener|open_url", () => null);
  useNearbyInboxStore.setState({ requests: [], clips: [], dialog: useNearbyInboxStore.getInitialState().dialog });
});

describe("the clip popup", () => {
  it("shows a text as text and offers no address for other schemes", () => {
    useNearbyInboxStore.getState().clipArrived({ text: '<img src=x onerror="alert(1)">', senderName: "<b>Eve</b>", senderIp: "10.0.0.6" });
    render(<ClipPopup />);
    expect(screen.getByText('<img src=x onerror="alert(1)">')).toBeTruthy();
    expect(screen.getByText("Clip from <b>Eve</b>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
    expect(screen.queryByText("Open URL")).toBeNull();
  });

  it("opens a web address through the system browser, and the next text waits its turn", () => {
    const inbox = useNearbyInboxStore.getState();
    inbox.clipArrived({ text: "https://example.com/page", senderName: "Ann", senderIp: "10.0.0.2" });
    inbox.clipArrived({ text: "javascript:alert(1)", senderName: "Eve", senderIp: "10.0.0.6" });
    render(<ClipPopup />);
    fireEvent.click(screen.getByText("Open URL"));
    expect(fake.calls("plugin:opener|open_url")).toEqual([{ url: "https://example.com/page" }]);
    fireEvent.click(screen.getByLabelText("Close"));
    expect(screen.getByText("javascript:alert(1)")).toBeTruthy();
    expect(screen.queryByText("Open URL")).toBeNull();
  });
});

describe("the request dialog", () => {
  it("shows the claimed name, the sender's chosen name beside its address, and empty names in words", () => {
    useNearbyInboxStore.getState().offerArrived({ ticket: "blob1", senderName: "Ann", senderIp: "10.0.0.7", senderPort: 1, fileName: "", fileSize: 0 });
    render(<NearbyRequestDialog />);
    expect(screen.getByText("Ann")).toBeTruthy();
    expect(screen.getByText("10.0.0.7")).toBeTruthy();
    expect(screen.getByText("Unknown file")).toBeTruthy();
    expect(screen.queryByText(/via Wi-Fi/)).toBeNull();
  });
});

describe("a decline that did not reach the sender", () => {
  it("is shown as not delivered, with the means to decline again or close", async () => {
    fake.handle("nearby_inbox_done", () => null);
    const fetched = vi.fn(async () => {
      throw new TypeError("Load failed");
    });
    vi.stubGlobal("fetch", fetched);
    vi.spyOn(console, "error").mockImplementation(() => {});
    useNearbyInboxStore.getState().offerArrived({ ticket: "blob1", senderName: "Ann", senderIp: "10.0.0.7", senderPort: 4001, fileName: "a.txt", fileSize: 0 });
    render(<NearbyRequestDialog />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Decline" })));
    expect(screen.getByRole("alert").textContent).toBe("Decline not delivered. Ann could not be reached.");
    expect(screen.queryByRole("button", { name: "Accept" })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Decline again" })));
    expect(fetched).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("alert")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: "Close" })[0]!));
    expect(screen.queryByText("Ann")).toBeNull();
    expect(fetched).toHaveBeenCalledTimes(2);
    vi.unstubAllGlobals();
  });
});

describe("offers waiting", () => {
  it("leave the rest of the window usable: the page keeps focus, clicks and Escape, and the card counts the others", () => {
    fake.handle("nearby_inbox_done", () => null);
    const fetched = vi.fn(async () => new Response("OK"));
    vi.stubGlobal("fetch", fetched);
    const clicked = vi.fn();
    render(
      <>
        <input aria-label="Ticket" />
        <button type="button" onClick={clicked}>
          Receive
        </button>
        <NearbyRequestDialog />
      </>,
    );
    const field = screen.getByLabelText("Ticket") as HTMLInputElement;
    field.focus();
    act(() => {
      for (let n = 1; n <= 8; n++) {
        useNearbyInboxStore.getState().offerArrived({ ticket: `blob${n}`, senderName: `Fake ${n}`, senderIp: `10.0.0.${n}`, senderPort: 1, fileName: "", fileSize: 0 });
      }
    });
    expect(screen.getByText("Fake 1")).toBeTruthy();
    expect(screen.getByText("7 more waiting")).toBeTruthy();
    expect(document.activeElement).toBe(field);
    expect(field.closest("[aria-hidden]")).toBeNull();
    expect(document.body.style.pointerEvents).not.toBe("none");
    fireEvent.change(field, { target: { value: "blobreal" } });
    fireEvent.keyDown(field, { key: "Escape" });
    fireEvent.pointerDown(screen.getByText("Receive"));
    fireEvent.click(screen.getByText("Receive"));
    expect(field.value).toBe("blobreal");
    expect(clicked).toHaveBeenCalledOnce();
    // Neither the click beside the card nor Escape in the field declined the offer.
    expect(fetched).not.toHaveBeenCalled();
    expect(screen.getByText("Fake 1")).toBeTruthy();
    vi.unstubAllGlobals();
  });
});

describe("the nearby page's dot", () => {
  const peer = { id: "p1", name: "Desk", os: "linux", ip: "10.0.0.2", port: 5000, lastSeen: Math.floor(Date.now() / 1000) };

  it.each([
    ["a device found on a local network without internet", true, [peer], { online: false, local: true }],
    ["a device still listed after the network went down", false, [peer], { online: false, local: false }],
    ["no device found", false, [], { online: true, local: true }],
  ])("%s: green %s", async (_what, green, peers, network) => {
    fake.handle("scan_nearby_peers", () => peers);
    fake.handle("get_network_state", () => network);
    const { NearbyPage } = await import("./NearbyPage");
    render(<NearbyPage />);
    await waitFor(() => expect(screen.getByText(peers.length > 0 ? "1 device nearby" : "0 devices nearby")).toBeTruthy());
    await waitFor(() => expect(screen.getByTestId("nearby-dot").getAttribute("data-found")).toBe(String(green)));
  });
});
