import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NearbyPeer } from "../lib/nearby/types";
import { SENT_SHOWN_MS, useClipboardPageStore } from "./clipboardPage";
import { useTrustedClipStore } from "./trustedClip";

const ann: NearbyPeer = { id: "p1", name: "Ann", os: "linux", ip: "10.0.0.2", port: 4100, lastSeen: 0 };
let bodies: unknown[];
let fail = false;

beforeEach(() => {
  bodies = [];
  fail = false;
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_url: string, init: RequestInit) => {
      if (fail) throw new TypeError("Load failed");
      bodies.push(JSON.parse(init.body as string));
      return new Response("OK");
    }),
  );
  useClipboardPageStore.setState(useClipboardPageStore.getInitialState());
  useTrustedClipStore.setState({ trustedDevices: [] });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const page = () => useClipboardPageStore.getState();

describe("the Clipboard page", () => {
  it("sends the trimmed text with an empty token and shows the device as sent for a while", async () => {
    vi.useFakeTimers();
    page().setText("  hello  ");
    await page().sendTo(ann, "Me");
    expect(bodies).toEqual([{ text: "hello", senderName: "Me", token: "" }]);
    expect(page()).toMatchObject({ sentId: "p1", sendingId: null });
    await vi.advanceTimersByTimeAsync(SENT_SHOWN_MS);
    expect(page().sentId).toBeNull();
  });

  it("takes the token of a trusted entry with the device's name", async () => {
    useTrustedClipStore.setState({ trustedDevices: [{ id: "t", token: "tok", name: "Ann", os: "linux" }] });
    page().setText("x");
    await page().sendTo(ann, "Me");
    expect(bodies).toEqual([{ text: "x", senderName: "Me", token: "tok" }]);
  });

  it("sends nothing blank, and reports an unreachable device", async () => {
    page().setText("   ");
    await page().sendTo(ann, "Me");
    expect(bodies).toEqual([]);
    fail = true;
    page().setText("x");
    await page().sendTo(ann, "Me");
    expect(page()).toMatchObject({ sendError: "Failed to reach Ann", sendingId: null });
    page().setText("y");
    expect(page().sendError).toBeNull();
  });

  it("shows a busy device's refusal as a refusal", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(null, { status: 429 })));
    page().setText("x");
    await page().sendTo(ann, "Me");
    expect(page()).toMatchObject({ sendError: "Ann is busy and refused the text. Try again later.", sentId: null });
  });

  it.each([
    ["a text", async () => "x".repeat(5000), { text: "x".repeat(5000), pasteError: null }],
    ["nothing", async () => "", { text: "", pasteError: "Clipboard is empty" }],
    [
      "a failed read",
      async () => {
        throw new Error("denied");
      },
      { text: "", pasteError: "Could not read clipboard" },
    ],
    [
      "a reader that is not there",
      () => {
        throw new TypeError("navigator.clipboard is undefined");
      },
      { text: "", pasteError: "Could not read clipboard" },
    ],
  ])("Paste of %s", async (_, read, expected) => {
    await page().paste(read);
    expect(page()).toMatchObject(expected);
  });
});
