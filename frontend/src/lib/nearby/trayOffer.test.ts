import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { pickTrayFile, postTrayOffer } from "./trayOffer";

vi.mock("../bridge", () => import("../../test/fakeBridge"));

const peer = { id: "p", name: "Desk", os: "linux", ip: "192.168.1.20", port: 4000, lastSeen: 0 };

describe("the tray popup's offer", () => {
  afterEach(() => vi.unstubAllGlobals());
  beforeEach(() => {
    fake.reset();
    fake.handle("get_local_server_port", () => 5555);
  });

  it("picks one file, or nothing when the chooser is cancelled", async () => {
    fake.handle("plugin:dialog|open", () => "/home/a/report.pdf");
    expect(await pickTrayFile()).toBe("/home/a/report.pdf");
    expect(fake.calls("plugin:dialog|open")).toEqual([{ directory: false, multiple: false }]);
    fake.handle("plugin:dialog|open", () => null);
    expect(await pickTrayFile()).toBeNull();
  });

  it("tells the device of the share, and rejects when the device does not take it", async () => {
    const fetchMock = vi.fn(async () => new Response("{}", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    await postTrayOffer(peer, "blobabc", "/home/a/report.pdf", "Laptop", async () => 1234);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://192.168.1.20:4000/receive");
    expect(JSON.parse(String(init.body))).toEqual({
      ticket: "blobabc",
      senderName: "Laptop",
      senderPort: 5555,
      fileName: "report.pdf",
      fileSize: 1234,
    });

    fetchMock.mockImplementation(async () => new Response(null, { status: 403 }));
    await expect(postTrayOffer(peer, "blobabc", "/a", "Laptop", () => Promise.reject(new Error("gone")))).rejects.toThrow(
      "The device refused the request (HTTP 403)",
    );
    expect(JSON.parse(String((fetchMock.mock.calls[1] as unknown as [string, RequestInit])[1].body))).toMatchObject({ fileSize: 0 });
  });
});
