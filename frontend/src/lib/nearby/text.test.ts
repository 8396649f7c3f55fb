import { describe, expect, it } from "vitest";
import { declineIsFrom, readClipPayload, readPeers, readReceiveRequest } from "./payloads";
import {
  addItems,
  capitalizeWords,
  clipNotification,
  deviceCountText,
  lastSeenLabel,
  makeItem,
  offerName,
  offerNotification,
  osIconKind,
  parsesAsUrl,
  sheetFailureMessage,
  tossFailureMessage,
  webAddress,
} from "./text";

describe("device labels", () => {
  it.each([
    [0, "just now"],
    [4, "just now"],
    [5, "5s ago"],
    [7, "7s ago"],
    [59, "59s ago"],
    [60, "1m ago"],
    [185, "3m ago"],
  ])("seen %ss ago reads %s", (age, label) => {
    expect(lastSeenLabel(1000 - age, 1000)).toBe(label);
  });

  it.each([
    [0, "0 devices nearby"],
    [1, "1 device nearby"],
    [2, "2 devices nearby"],
  ])("%i devices", (count, text) => expect(deviceCountText(count)).toBe(text));

  it.each([
    ["android", "phone"],
    ["macos", "monitor"],
    ["windows", "monitor"],
    ["linux", "monitor"],
    ["ios", "laptop"],
    ["", "laptop"],
  ] as const)("%s has the %s icon", (os, kind) => expect(osIconKind(os)).toBe(kind));

  it("capitalises each word", () => {
    expect(capitalizeWords("windows · just now")).toBe("Windows · Just Now");
    expect(capitalizeWords("linux · 192.168.1.4")).toBe("Linux · 192.168.1.4");
  });
});

describe("offer items", () => {
  it("names an item after the last component of either separator", () => {
    expect(makeItem("C:\\Users\\me\\report.pdf", "file").name).toBe("report.pdf");
    expect(makeItem("/home/me/photos", "folder").name).toBe("photos");
    expect(makeItem("plain", "file").name).toBe("plain");
  });

  it("adds a path once, however often it is dropped", () => {
    const a = makeItem("/a.txt", "file");
    const b = makeItem("/b.txt", "file");
    expect(addItems([a], [a, b, b]).map((i) => i.path)).toEqual(["/a.txt", "/b.txt"]);
  });

  it("names one item by itself and several by their count", () => {
    expect(offerName([makeItem("/x/a.txt", "file")])).toBe("a.txt");
    expect(offerName([makeItem("/a", "file"), makeItem("/b", "folder")])).toBe("2 items");
  });
});

describe("failure messages", () => {
  it.each([
    ["TypeError: Load failed", "Could not reach Ann. Make sure they have QuillFerry open. (Error: TypeError: Load failed)"],
    ["Connection refused", "Could not reach Ann. Make sure they have QuillFerry open. (Error: Connection refused)"],
    ["Error: Request timed out", "Transfer failed. Please try again. (Error: Error: Request timed out)"],
    ["Already sharing a file. Please stop current share first.", "Transfer failed. Please try again. (Error: Already sharing a file. Please stop current share first.)"],
  ])("sheet: %s", (failure, message) => expect(sheetFailureMessage("Ann", failure)).toBe(message));

  it.each([
    ["TypeError: Failed to fetch", "Could not reach Ann. Make sure their app is open."],
    ["NetworkError when attempting to fetch resource.", "Could not reach Ann. Make sure their app is open."],
    ["Error: Request timed out", "Request timed out"],
    ["Transfer failed", "Transfer failed"],
  ])("toss: %s", (failure, message) => expect(tossFailureMessage("Ann", failure)).toBe(message));
});

describe("addresses in texts", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["  http://example.com  ", "http://example.com/"],
    ["HTTPS://EXAMPLE.COM", "https://example.com/"],
    ["file:///etc/passwd", null],
    ["javascript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["quill://app/settings", null],
    ["example.com", null],
    ["https://", null],
    ["https://bank.example@evil.example/", null],
    ["https://example.com and more words", null],
  ])("%j opens as %j", (text, address) => expect(webAddress(text)).toBe(address));

  it.each([
    ["https://example.com", true],
    ["mailto:a@b.c", true],
    ["file:///tmp/x", true],
    ["just words", false],
    ["   ", false],
  ])("%j shows the URL badge: %s", (text, badge) => expect(parsesAsUrl(text)).toBe(badge));
});

describe("notifications of arrivals", () => {
  it("leaves the size out of an offer of size 0", () => {
    expect(offerNotification("Ann", "a.txt", 0)).toEqual({ title: "Ann wants to send a file", body: "a.txt — tap to accept or decline" });
    expect(offerNotification("Ann", "a.txt", 2048).body).toBe("a.txt · 2.0 KB — tap to accept or decline");
  });

  it("carries the first 100 characters of a text", () => {
    const note = clipNotification("Bo", "x".repeat(150));
    expect(note).toEqual({ title: "Clipboard from Bo", body: "x".repeat(100) });
  });
});

describe("payloads from other copies", () => {
  it("keeps the usable peers in the answer's order", () => {
    const good = { id: "p1", name: "Ann", os: "linux", ip: "10.0.0.2", port: 4000, lastSeen: 5 };
    expect(
      readPeers([good, { ...good, id: "p2", port: 0 }, { ...good, id: 3 }, null, { ...good, id: "p4", name: 7, lastSeen: "x" }]),
    ).toEqual([good, { ...good, id: "p4", name: "", lastSeen: 0 }]);
    expect(readPeers({ peers: [] })).toEqual([]);
  });

  it("drops an offer without a ticket and defaults the rest", () => {
    expect(readReceiveRequest({ ticket: "  " })).toBeNull();
    expect(readReceiveRequest([])).toBeNull();
    expect(readReceiveRequest({ ticket: "blobabc", senderPort: 70000, fileSize: -1, fileName: 3 })).toEqual({
      ticket: "blobabc",
      senderName: "Unknown",
      senderIp: "",
      senderPort: 0,
      fileName: "",
      fileSize: 0,
    });
  });

  it("drops an empty text", () => {
    expect(readClipPayload({ text: " \n", senderName: "Ann" })).toBeNull();
    expect(readClipPayload({ text: "<b>hi</b>" })).toEqual({ text: "<b>hi</b>", senderName: "Unknown", senderIp: "" });
  });

  it.each([
    ["10.0.0.2", true],
    ["::ffff:10.0.0.2", true],
    ["10.0.0.3", false],
    ["", false],
  ])("a decline from %j is the peer's: %s", (senderIp, matches) => {
    expect(declineIsFrom({ declinedBy: "Ann", senderIp }, { ip: "10.0.0.2" })).toBe(matches);
  });
});
