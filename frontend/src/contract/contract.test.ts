import { afterEach, describe, expect, it, vi } from "vitest";
import contract from "./bridge.json";
import { commandEntry, commandNames, mismatch, pageCalls, type CommandName, type Shape } from "./contract";

type Post = (message: unknown) => Promise<unknown>;
interface Invoke {
  kind: string;
  cmd: string;
  args: Record<string, unknown>;
}

async function loadBridge(post: Post) {
  vi.resetModules();
  window.webkit = { messageHandlers: { quill: { postMessage: vi.fn(post) } } };
  return import("../lib/bridge");
}

/** A bridge whose commands all answer `answer(cmd)`; the ready message names "main". */
function answering(answer: (cmd: string, args: Record<string, unknown>) => unknown): Post {
  return async (message) => {
    const m = message as Invoke;
    return m.kind === "ready" ? { window: "main" } : answer(m.cmd, m.args);
  };
}

function emitNative(event: string, payload: unknown) {
  window.dispatchEvent(new CustomEvent("quill:native-event", { detail: { event, payload } }));
}

const types: Record<string, Shape> = contract.types;

// A value of `shape` (the first of each choice), to answer with as the native side would.
function sampleOf(shape: Shape): unknown {
  if (typeof shape === "string") return { any: null, null: null, string: "", boolean: false, number: 0, uint: 0 }[shape];
  if ("ref" in shape) return sampleOf(types[shape.ref]!);
  if ("oneOf" in shape) return sampleOf(shape.oneOf[0]!);
  if ("enum" in shape) return shape.enum[0];
  if ("array" in shape) return [sampleOf(shape.array)];
  return Object.fromEntries(Object.entries(shape.object).map(([k, v]) => [k, sampleOf(v)]));
}

// Every shape under `shape`, so that an unknown word or type name fails here rather than at a call.
function* shapesIn(shape: Shape): Generator<Shape> {
  yield shape;
  if (typeof shape === "string" || "ref" in shape || "enum" in shape) return;
  if ("oneOf" in shape) for (const s of shape.oneOf) yield* shapesIn(s);
  else if ("array" in shape) yield* shapesIn(shape.array);
  else for (const s of [...Object.values(shape.object), ...Object.values(shape.optional ?? {})]) yield* shapesIn(s);
}

afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

describe("the contract file", () => {
  it("uses only known shapes and named types", () => {
    const roots: Shape[] = [
      ...Object.values(types),
      ...commandNames.flatMap((name) => [commandEntry(name).args, commandEntry(name).answer]),
      ...Object.values(contract.events).map((e) => e.payload as Shape),
    ];
    for (const root of roots) {
      for (const shape of shapesIn(root)) {
        if (typeof shape === "string") expect(["any", "null", "string", "boolean", "number", "uint"]).toContain(shape);
        else if ("ref" in shape) expect(Object.keys(types)).toContain(shape.ref);
      }
      // Its own sample keeps every shape.
      expect(mismatch(root, sampleOf(root))).toBeUndefined();
    }
  });

  it("gives every command an object of arguments", () => {
    for (const name of commandNames) {
      const args = commandEntry(name).args;
      expect(typeof args === "object" && "object" in args, name).toBe(true);
    }
  });
});

describe("shape checks", () => {
  const metadata: Shape = { ref: "FileMetadata" };
  it.each<[string, Shape, unknown, string | undefined]>([
    ["a text", "string", "a", undefined],
    ["a number for a text", "string", 1, 'value: expected a string, got number 1'],
    ["null for a boolean", "boolean", null, "value: expected a boolean, got null"],
    ["a fraction for an unsigned integer", "uint", 1.5, "value: expected an unsigned integer, got number 1.5"],
    ["a negative unsigned integer", "uint", -1, "value: expected an unsigned integer, got number -1"],
    ["NaN for a number", "number", Number.NaN, "value: expected a number, got number NaN"],
    ["anything for any", "any", { x: [1] }, undefined],
    ["the named choice", { enum: ["file", "directory"] }, "directory", undefined],
    ["another word", { enum: ["file", "directory"] }, "link", 'value: expected one of "file", "directory", got the text "link"'],
    ["null where null may be", { oneOf: ["string", "null"] }, null, undefined],
    ["a number where text or null", { oneOf: ["string", "null"] }, 3, "value: expected a string, got number 3; or value: expected null, got number 3"],
    ["a full record", metadata, { file_name: "a.txt", size: 3, mime_type: "text/plain", extra: 1 }, undefined],
    ["a record without its size", metadata, { file_name: "a.txt" }, "value.size: missing"],
    ["a size in text", metadata, { file_name: "a.txt", size: "3" }, 'value.size: expected an unsigned integer, got the text "3"'],
    ["a null optional member", metadata, { file_name: "a", size: 1, thumbnail: null }, "value.thumbnail: expected a string, got null"],
    ["an array for a record", metadata, [], "value: expected an object, got an array"],
    ["a bad entry of a list", { array: { ref: "NearbyPeer" } }, [{ id: "a", name: "", os: "", ip: "1.2.3.4", port: "80", lastSeen: 0 }], 'value[0].port: expected an unsigned integer, got the text "80"'],
  ])("%s", (_name, shape, value, expected) => {
    expect(mismatch(shape, value)).toBe(expected);
  });
});

describe("the bridge keeps the contract", () => {
  it("passes an answer that keeps it, unchanged", async () => {
    const record = { file_name: "a.txt", size: 3, thumbnail: "AAAA" };
    const bridge = await loadBridge(answering(() => record));
    expect(await bridge.invokeCommand("fetch_ticket_metadata", { ticket: "blobX" })).toBe(record);
  });

  it.each<[CommandName, unknown, string]>([
    ["fetch_ticket_metadata", { file_name: "a.txt", size: "3" }, 'answer.size: expected an unsigned integer, got the text "3"'],
    ["scan_nearby_peers", [{ id: "p", name: "n", os: "linux", ip: "10.0.0.2", lastSeen: 1 }], "answer[0].port: missing"],
    ["get_network_state", { online: true }, "answer.local: missing"],
    ["check_path_type", "symlink", 'answer: expected one of "file", "directory", got the text "symlink"'],
    ["get_file_size", null, "answer: expected an unsigned integer, got null"],
    ["start_sharing", undefined, "answer: expected a string, got undefined"],
  ])("rejects an answer of %s that breaks it, naming the place", async (cmd, answer, place) => {
    const bridge = await loadBridge(answering(() => answer));
    const error = await bridge.invokeCommand(cmd).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(bridge.ContractError);
    expect(error).toBeInstanceOf(bridge.CommandError);
    expect((error as InstanceType<typeof bridge.CommandError>).command).toBe(cmd);
    expect(bridge.errorText(error)).toBe(`The native side broke the contract of ${cmd}: ${place}`);
  });

  it("leaves the answers of shell plugins and refusals as they were", async () => {
    const bridge = await loadBridge(async (message) => {
      const m = message as Invoke;
      if (m.kind === "ready") return { window: "main" };
      if (m.cmd === "get_file_size") throw "Path does not exist: /x";
      return { exists: true, value: 5 };
    });
    expect(await bridge.invokeCommand("plugin:store|get", { path: "s.json", key: "k" })).toEqual({ exists: true, value: 5 });
    const refusal = await bridge.invokeCommand("get_file_size", { path: "/x" }).catch((e: unknown) => e);
    expect(refusal).not.toBeInstanceOf(bridge.ContractError);
    expect(bridge.errorText(refusal)).toBe("Path does not exist: /x");
  });

  it("hands on payloads that keep it and drops, with a logged reason, those that break it", async () => {
    const bridge = await loadBridge(answering(() => null));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const stops = [
      bridge.listenEvent("quill:network-state", (p) => seen.push(p)),
      bridge.listenEvent("quill:transfer-started", (p) => seen.push(p)),
      bridge.listenEvent("quill:receive-progress", (p) => seen.push(p)),
      bridge.listenEvent("nearby:receive-request", (p) => seen.push(p)),
      bridge.listenEvent("quill://drag-drop", (p) => seen.push(p)),
    ];
    emitNative("quill:network-state", { online: "yes", local: true });
    emitNative("quill:network-state", { online: false, local: true });
    emitNative("quill:transfer-started", null);
    emitNative("quill:transfer-started", { ticket: "blobT" });
    emitNative("quill:receive-progress", "1:2:3");
    emitNative("quill:receive-progress", { receiveId: "r1", progress: "1:2:3" });
    // Offers come from other copies and are read by their own readers.
    emitNative("nearby:receive-request", { ticket: 5 });
    emitNative("quill://drag-drop", { type: "over" });
    for (const stop of stops) stop();
    expect(seen).toEqual([{ online: false, local: true }, { ticket: "blobT" }, { receiveId: "r1", progress: "1:2:3" }, { ticket: 5 }, { type: "over" }]);
    expect(logged.mock.calls.map(([text]) => text)).toEqual([
      'The native side broke the contract of quill:network-state: payload.online: expected a boolean, got the text "yes"',
      'The native side broke the contract of quill:transfer-started: payload: expected an object, got null',
      'The native side broke the contract of quill:receive-progress: payload: expected an object, got the text "1:2:3"',
    ]);
  });
});

describe("the page's commands", () => {
  it("are the contract's, called with the arguments it names", async () => {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    await loadBridge(
      answering((cmd, args) => {
        calls.push({ cmd, args });
        return sampleOf(commandEntry(cmd as CommandName).answer);
      }),
    );
    const c = await import("../lib/commands");
    const nearby = await import("../lib/nearby/commands");
    const secrets = await import("../lib/cloud/secrets");
    await Promise.all([
      c.startSharing("/a", "Desk"),
      c.stopSharing("blobT"),
      c.getSharingStatus(),
      c.bundleFilesForTransfer(["/a", "/b"]),
      c.compressForTransfer("/a"),
      c.checkTicket("blobT"),
      c.fetchTicketMetadata("blobT"),
      c.receiveFile("blobT", "/out", c.newReceiveId()),
      c.cancelReceive("r1"),
      c.getOsUsername(),
      c.setCloseToTray(true),
      c.setStartOnBoot(false),
      c.toggleDropzone(true),
      c.closeTrayPopup(),
      c.toggleContextMenu(true),
      c.checkLaunchIntent(),
      c.checkPathType("/a"),
      c.getFileSize("/a"),
      c.getNetworkState(),
      nearby.scanNearbyPeers(),
      nearby.announcePresence("Desk"),
      nearby.stopPresence(),
      nearby.getLocalServerPort(),
      nearby.stopOwnShare("blobT"),
      nearby.inboxDone(3),
      nearby.inboxDone(4, "10.0.0.4"),
      secrets.readSecret("account_token"),
      secrets.writeSecret("account_token", "t"),
      secrets.deleteSecret("account_token"),
    ]);
    for (const { cmd, args } of calls) {
      expect(commandNames, cmd).toContain(cmd);
      expect(mismatch(commandEntry(cmd as CommandName).args, args, "args"), cmd).toBeUndefined();
    }
    const called = [...new Set(calls.map((call) => call.cmd))].sort();
    expect(called).toEqual(commandNames.filter(pageCalls).sort());
  });
});
