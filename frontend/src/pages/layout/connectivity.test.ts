import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PROBE_INTERVAL_MS, readNetworkReport, startConnectivityProbe, startSystemNetworkWatch, type NetworkReading } from "./connectivity";

describe("connectivity probe (timed)", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(url = "https://probe.test/generate_204") {
    const results: boolean[] = [];
    const pending: { resolve(): void; reject(e: unknown): void; init: RequestInit }[] = [];
    const fetch = vi.fn(
      (_url: string, init: RequestInit) =>
        new Promise<void>((resolve, reject) => {
          pending.push({ resolve, reject, init });
          init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    );
    const target = new EventTarget() as unknown as Window;
    const stop = startConnectivityProbe({ url, fetch, target, onChange: (online) => results.push(online) });
    return { results, pending, fetch, target, stop };
  }

  it("probes at once with an opaque uncached HEAD, then every 10 s", async () => {
    const { fetch, pending, results } = setup();
    expect(fetch).toHaveBeenCalledOnce();
    expect(pending[0]!.init).toMatchObject({ method: "HEAD", cache: "no-store", mode: "no-cors" });
    pending[0]!.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(results).toEqual([true]);
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS);
    expect(fetch).toHaveBeenCalledTimes(2);
    pending[1]!.reject(new TypeError("network down"));
    await vi.advanceTimersByTimeAsync(0);
    expect(results).toEqual([true, false]);
  });

  it("a reply slower than 4 s counts as offline", async () => {
    const { results } = setup();
    await vi.advanceTimersByTimeAsync(3999);
    expect(results).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(results).toEqual([false]);
  });

  it("offline shows at once without a request; online probes at once", async () => {
    const { results, fetch, target, pending } = setup();
    target.dispatchEvent(new Event("offline"));
    expect(results).toEqual([false]);
    expect(fetch).toHaveBeenCalledTimes(1);
    target.dispatchEvent(new Event("online"));
    expect(fetch).toHaveBeenCalledTimes(2);
    pending[1]!.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(results).toEqual([false, true]);
  });

  it("stopping ends the interval, the listeners and late results", async () => {
    const { results, fetch, target, pending, stop } = setup();
    stop();
    pending[0]!.resolve();
    target.dispatchEvent(new Event("offline"));
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS * 3);
    expect(fetch).toHaveBeenCalledOnce();
    expect(results).toEqual([]);
  });

  it("with no address configured no request is made; the browser's state still counts", async () => {
    const { results, fetch, target } = setup("");
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS * 2);
    target.dispatchEvent(new Event("offline"));
    target.dispatchEvent(new Event("online"));
    expect(fetch).not.toHaveBeenCalled();
    expect(results).toEqual([false, true]);
  });
});

describe("connectivity probe against a loopback server", () => {
  let server: Server | undefined;
  afterEach(() => server?.close());

  it("any reply counts as online; a closed port as offline", async () => {
    const methods: string[] = [];
    server = createServer((request, response) => {
      methods.push(request.method ?? "");
      response.writeHead(204).end();
    });
    await new Promise<void>((resolve) => server!.listen(0, "127.0.0.1", resolve));
    const { port } = server.address() as AddressInfo;
    const target = new EventTarget() as unknown as Window;
    // Node's fetch stands in for the webview's; it takes no abort signal made by jsdom.
    const fetch = (url: string, init: RequestInit) => globalThis.fetch(url, { ...init, signal: undefined });

    const online = await new Promise<boolean>((resolve) => {
      const stop = startConnectivityProbe({ url: `http://127.0.0.1:${port}/generate_204`, fetch, target, onChange: (value) => (stop(), resolve(value)) });
    });
    expect(online).toBe(true);
    expect(methods).toEqual(["HEAD"]);

    await new Promise<void>((resolve) => server!.close(() => resolve()));
    server = undefined;
    const offline = await new Promise<boolean>((resolve) => {
      const stop = startConnectivityProbe({ url: `http://127.0.0.1:${port}/generate_204`, fetch, target, onChange: (value) => (stop(), resolve(value)) });
    });
    expect(offline).toBe(false);
  });
});

describe("the system's network state", () => {
  it.each([
    [{ online: true, local: true }, { online: true, local: true }],
    [{ online: false, local: true }, { online: false, local: true }],
    [{ online: false, local: false }, { online: false, local: false }],
    [{ online: "true", local: 1 }, { online: null, local: null }],
    [{ online: true }, { online: true, local: null }],
    [{}, { online: null, local: null }],
    [null, { online: null, local: null }],
    [true, { online: null, local: null }],
    ["online", { online: null, local: null }],
  ])("report %j reads as %j", (report, expected) => {
    expect(readNetworkReport(report)).toEqual(expected);
  });

  function setup() {
    const results: NetworkReading[] = [];
    let answer!: { resolve(value: unknown): void; reject(error: unknown): void };
    let handler: ((report: unknown) => void) | undefined;
    const unlisten = vi.fn();
    const stop = startSystemNetworkWatch({
      query: () => new Promise((resolve, reject) => (answer = { resolve, reject })),
      listen: (h) => ((handler = h), unlisten),
      onChange: (reading) => results.push(reading),
    });
    return { results, answer, emit: (report: unknown) => handler!(report), unlisten, stop };
  }

  const off = { online: false, local: false };
  const lan = { online: false, local: true };
  const on = { online: true, local: true };

  it("takes the first answer, then every change", async () => {
    const { results, answer, emit } = setup();
    expect(results).toEqual([]);
    answer.resolve(off);
    await Promise.resolve();
    emit(lan);
    emit(on);
    expect(results).toEqual([off, lan, on]);
  });

  it("a change before the first answer wins over the older answer", async () => {
    const { results, answer, emit } = setup();
    emit(off);
    answer.resolve(on);
    await Promise.resolve();
    expect(results).toEqual([off]);
  });

  it("a failed question leaves the state unknown", async () => {
    const { results, answer } = setup();
    answer.reject(new Error("Command get_network_state not found"));
    await Promise.resolve();
    await Promise.resolve();
    expect(results).toEqual([{ online: null, local: null }]);
  });

  it("stopping ends the listening and drops late answers", async () => {
    const { results, answer, emit, unlisten, stop } = setup();
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
    answer.resolve(on);
    emit(on);
    await Promise.resolve();
    expect(results).toEqual([]);
  });
});
