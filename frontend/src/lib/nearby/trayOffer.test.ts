import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { offerFromTray } from "./trayOffer";

vi.mock("../bridge", () => import("../../test/fakeBridge"));

const peer = { id: "p", name: "Desk", os: "linux", ip: "192.168.1.20", port: 4000, lastSeen: 0 };

describe("offerFromTray", () => {
  afterEach(() => vi.unstubAllGlobals());
  beforeEach(() => {
    fake.reset();
    fake.handle("get_local_server_port", () => 5555);
  });

  it("shares the picked file as the popup's own share, then offers it", async () => {
    fake.handle("plugin:dialog|open", () => "/home/a/report.pdf");
    const fetchMock = vi.fn(async () => new Response("{}", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const startShare = vi.fn(async () => "blobabc");
    await offerFromTray(peer, startShare, "Laptop", async () => 1234);
    expect(startShare).toHaveBeenCalledWith("/home/a/report.pdf");
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://192.168.1.20:4000/receive");
    expect(JSON.parse(String(init.body))).toEqual({
      ticket: "blobabc",
      senderName: "Laptop",
      senderPort: 5555,
      fileName: "report.pdf",
      fileSize: 1234,
    });
  });

  it.each([
    ["a cancelled dialog", null, "blobabc"],
    ["a share that does not start", "/home/a/x", null],
  ])("offers nothing after %s", async (_case, picked, ticket) => {
    fake.handle("plugin:dialog|open", () => picked);
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    await offerFromTray(peer, async () => ticket, "Laptop", async () => 1);
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
