import { afterEach, describe, expect, it, vi } from "vitest";

type Post = (message: unknown) => Promise<unknown>;

async function loadBridge(post?: Post) {
  vi.resetModules();
  if (post) window.webkit = { messageHandlers: { quill: { postMessage: vi.fn(post) } } };
  else delete window.webkit;
  return import("./bridge");
}

function emitNative(event: string, payload: unknown) {
  window.dispatchEvent(new CustomEvent("quill:native-event", { detail: { event, payload } }));
}

afterEach(() => {
  delete window.webkit;
});

describe("bridge inside the shell", () => {
  it("reports ready once on load and learns the window label", async () => {
    const post = vi.fn<Post>(async (message) => ((message as { kind: string }).kind === "ready" ? { window: "tray-popup" } : null));
    const bridge = await loadBridge(post);
    expect(await bridge.windowLabel()).toBe("tray-popup");
    expect(await bridge.windowLabel()).toBe("tray-popup");
    expect(window.webkit?.messageHandlers?.quill?.postMessage).toHaveBeenCalledTimes(1);
    expect(window.webkit?.messageHandlers?.quill?.postMessage).toHaveBeenCalledWith({ kind: "ready" });
  });

  it("sends commands with their arguments, leaving undefined ones out", async () => {
    const bridge = await loadBridge(async (message) => {
      const m = message as { kind: string; args?: Record<string, unknown> };
      return m.kind === "ready" ? { window: "main" } : "blobTICKET";
    });
    expect(await bridge.invokeCommand("start_sharing", { path: "/tmp/a", deviceName: undefined })).toBe("blobTICKET");
    expect(window.webkit?.messageHandlers?.quill?.postMessage).toHaveBeenLastCalledWith({
      kind: "invoke",
      cmd: "start_sharing",
      args: { path: "/tmp/a" },
    });
  });

  it.each([
    ["an error object", new Error("Already sharing a file. Please stop current share first.")],
    ["a plain text", "Already sharing a file. Please stop current share first."],
  ])("turns a refusal given as %s into the plain error text", async (_name, rejection) => {
    const bridge = await loadBridge(async (message) => {
      if ((message as { kind: string }).kind === "ready") return { window: "main" };
      throw rejection;
    });
    const error = await bridge.invokeCommand("start_sharing", { path: "/x" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(bridge.CommandError);
    expect(String(error)).toBe("Already sharing a file. Please stop current share first.");
    expect(bridge.errorText(error)).toBe("Already sharing a file. Please stop current share first.");
  });

  it.each([
    ["a kinded refusal", new Error('{"kind":"disk-full","message":"Failed to receive file: no space"}'), "disk-full", "Failed to receive file: no space"],
    ["a text that merely starts like JSON", "{not json", undefined, "{not json"],
    ["an object without a kind", '{"message":"m"}', undefined, '{"message":"m"}'],
  ])("reads %s", async (_name, rejection, kind, message) => {
    const bridge = await loadBridge(async (m) => {
      if ((m as { kind: string }).kind === "ready") return { window: "main" };
      throw rejection;
    });
    const error = await bridge.invokeCommand("receive_file").catch((e: unknown) => e);
    expect(bridge.kindOf(error)).toBe(kind);
    expect(bridge.errorText(error)).toBe(message);
  });

  it("delivers only the named event, until unlistened", async () => {
    const bridge = await loadBridge(async () => ({ window: "main" }));
    const seen: unknown[] = [];
    const stop = bridge.listenEvent("quill:transfer-progress", (payload) => seen.push(payload));
    emitNative("quill:transfer-progress", "1:2:3");
    emitNative("quill:receive-progress", "9:9:9");
    stop();
    stop();
    emitNative("quill:transfer-progress", "2:2:3");
    expect(seen).toEqual(["1:2:3"]);
  });
});

describe("bridge outside the shell", () => {
  it("rejects commands and the label with a clear text", async () => {
    const bridge = await loadBridge();
    expect(bridge.isInsideShell()).toBe(false);
    await expect(bridge.invokeCommand("get_os_username")).rejects.toThrow(bridge.OUTSIDE_SHELL_TEXT);
    await expect(bridge.windowLabel()).rejects.toThrow(bridge.OUTSIDE_SHELL_TEXT);
  });
});
