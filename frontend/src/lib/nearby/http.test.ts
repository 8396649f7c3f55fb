import { afterEach, describe, expect, it, vi } from "vitest";
import { endpointUrl, isBusyRefusal, postClip, postDecline, postOffer } from "./http";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function stubFetch(answer: (url: string, init: RequestInit) => Promise<Response>) {
  const fetchMock = vi.fn(answer);
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

describe("endpoint addresses", () => {
  it.each([
    ["192.168.1.20", 5000, "/receive", "http://192.168.1.20:5000/receive"],
    ["fe80::1", 80, "/clip", "http://[fe80::1]/clip"],
  ] as const)("%s:%i%s", (ip, port, path, url) => expect(endpointUrl(ip, port, path)).toBe(url));

  it.each([
    ["10.0.0.1", 0],
    ["10.0.0.1", 70000],
    ["", 5000],
    ["evil.example/x?", 5000],
    ["user@10.0.0.1", 5000],
  ])("refuses %j port %i", (ip, port) => expect(() => endpointUrl(ip, port, "/receive")).toThrow());
});

describe("requests to other copies", () => {
  it("posts each body as JSON to its path", async () => {
    const fetchMock = stubFetch(async () => new Response("OK"));
    const peer = { ip: "10.0.0.2", port: 4100 };
    await postOffer(peer, { ticket: "blobT", senderName: "Me", senderPort: 4200, fileName: "a.txt", fileSize: 3 });
    await postDecline("10.0.0.3", 4300, { declinedBy: "Me" });
    await postClip(peer, { text: "hi", senderName: "Me", token: "" });
    expect(fetchMock.mock.calls.map(([url, init]) => [url, init.method, (init.headers as Record<string, string>)["Content-Type"], JSON.parse(init.body as string)])).toEqual([
      ["http://10.0.0.2:4100/receive", "POST", "application/json", { ticket: "blobT", senderName: "Me", senderPort: 4200, fileName: "a.txt", fileSize: 3 }],
      ["http://10.0.0.3:4300/declined", "POST", "application/json", { declinedBy: "Me" }],
      ["http://10.0.0.2:4100/clip", "POST", "application/json", { text: "hi", senderName: "Me", token: "" }],
    ]);
  });

  it("fails when the device refuses the request", async () => {
    stubFetch(async () => new Response("Forbidden", { status: 403 }));
    await expect(postClip({ ip: "10.0.0.2", port: 4100 }, { text: "x", senderName: "Me" })).rejects.toThrow("HTTP 403");
  });

  it.each([429, 503])("tells a busy device's refusal (HTTP %i) from an unreachable one", async (status) => {
    stubFetch(async () => new Response(null, { status }));
    const failure = await postOffer({ ip: "10.0.0.2", port: 4100 }, { ticket: "t", senderName: "Me", senderPort: 1, fileName: "a", fileSize: 1 }).catch(
      (error: unknown) => error,
    );
    expect(isBusyRefusal(failure)).toBe(true);
    expect(String(failure)).toBe(`Error: The device is busy and refused the request (HTTP ${status}). Try again later.`);
  });

  it("fails with a bad address before anything is sent", async () => {
    const fetchMock = stubFetch(async () => new Response("OK"));
    await expect(postDecline("", 0, { declinedBy: "Me" })).rejects.toThrow();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ["an offer", 8000, () => postOffer({ ip: "10.0.0.2", port: 1 }, { ticket: "t", senderName: "s", senderPort: 0, fileName: "", fileSize: 0 })],
    ["a decline", 5000, () => postDecline("10.0.0.2", 1, { declinedBy: "s" })],
  ])("abandons %s after %i ms", async (_, limit, send) => {
    vi.useFakeTimers();
    stubFetch(
      (_url, init) =>
        new Promise((_resolve, reject) => {
          init.signal!.addEventListener("abort", () => reject(init.signal!.reason));
        }),
    );
    const result = send();
    const settled = vi.fn();
    result.catch(settled);
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).rejects.toThrow("Request timed out");
  });
});
