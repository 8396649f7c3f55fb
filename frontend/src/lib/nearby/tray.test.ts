import { afterEach, expect, it, vi } from "vitest";
import { broadcastText } from "./tray";

afterEach(() => vi.unstubAllGlobals());

it("broadcasts the text as typed to every device, and nothing blank", () => {
  const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response("OK"));
  vi.stubGlobal("fetch", fetchMock);
  const peers = [1, 2].map((n) => ({ id: `p${n}`, name: `P${n}`, os: "linux", ip: `10.0.0.${n}`, port: 4000, lastSeen: 0 }));
  broadcastText(peers, "  ", "Me");
  broadcastText(peers, " hi ", "Me");
  expect(fetchMock.mock.calls.map(([url, init]) => [url, JSON.parse(init.body as string)])).toEqual([
    ["http://10.0.0.1:4000/clip", { text: " hi ", senderName: "Me" }],
    ["http://10.0.0.2:4000/clip", { text: " hi ", senderName: "Me" }],
  ]);
});
