import { describe, expect, it } from "vitest";
import { errorKindNames } from "../contract/contract";
import {
  cancelledReceiveName,
  parseFileNames,
  previewTitle,
  receivedDisplayName,
  receivedPathType,
  INVALID_TICKET_TEXT,
  NOT_OFFERED_TEXT,
  previewErrorMessage,
  receiveBanner,
  receiveErrorMessage,
  toReceiveErrorKind,
  UNREACHABLE_TEXT,
  thumbnailSource,
  toTicketPreview,
} from "./receiver";

describe("received names", () => {
  it.each([
    [["a/x.txt", "a/y.txt", "b.txt"], "2 items"],
    [[".quillferry-bundle-17/a/x.txt", ".quillferry-bundle-17/a/y.txt"], "a"],
    [[".quillferry-bundle-17/.quillferry-x", "b.txt"], "b.txt"],
    [[".quillferry-compressed-abc.tar.zst"], "Downloaded File"],
    [[], "Downloaded File"],
    [["report.pdf"], "report.pdf"],
    [["/abs"], "/abs"],
    [["", ".quillferry-x", "c.txt", "c.txt"], "c.txt"],
  ])("%j is shown as %s", (names, shown) => {
    expect(receivedDisplayName(names)).toBe(shown);
  });

  // A folder travels as one archive that is unpacked on arrival: the receive
  // is shown as the folder the archive names, not as an unnamed file.
  it.each([
    [[".quillferry-compressed-holiday-notes_1700000000000.tar.zst"], "holiday-notes", "directory"],
    [[".quillferry-compressed-My_Photos_1700000000000.tar.zst"], "My Photos", "directory"],
    [["report.pdf"], "report.pdf", "file"],
    [["a/x.txt", "a/y.txt"], "a", "directory"],
    [["a/x.txt", "b.txt"], "2 items", "directory"],
    [[".quillferry-bundle-17/a.txt"], "a.txt", "file"],
    [[], "Downloaded File", null],
  ])("%j is received as %s, kind %s", (names, shown, kind) => {
    expect(receivedDisplayName(names)).toBe(shown);
    expect(receivedPathType(names)).toBe(kind);
  });

  it.each([
    [["photos/summer/beach.jpg", "x"], "beach.jpg"],
    [["dir/"], "Unknown"],
    [[], "Unknown"],
  ])("a cancelled receive of %j is recorded as %s", (names, recorded) => {
    expect(cancelledReceiveName(names)).toBe(recorded);
  });

  it.each([
    ['["a","b/c"]', ["a", "b/c"]],
    ["[]", []],
    ['{"a":1}', null],
    ['["a",1]', null],
    [null, null],
  ])("file names payload %j", (payload, names) => {
    expect(parseFileNames(payload)).toEqual(names);
  });

  it("throws on a payload that is not JSON, for the caller to log", () => {
    expect(() => parseFileNames("[oops")).toThrow();
  });
});

describe("receive error messages", () => {
  // Every kind the native side names has its own text; nothing is read from the message.
  it.each([
    ["invalid-ticket", "This is not a transfer code."],
    ["sender-unreachable", "The sender could not be reached."],
    ["share-not-offered", "The sender is no longer sharing this."],
    ["folder-not-writable", "QuillFerry cannot save into the save folder."],
    ["disk-full", "The disk of the save folder is full."],
    ["connection-lost", "The connection to the sender was lost."],
    ["sender-stalled", "The sender stopped responding."],
    ["other", "The transfer failed."],
  ] as const)("%s", (kind, start) => {
    const message = receiveErrorMessage(kind, "/dl");
    expect(message.startsWith(start)).toBe(true);
    expect(message).not.toMatch(/folder icon|tap/i);
  });

  it("names the folder where the folder or its disk is at fault", () => {
    expect(receiveErrorMessage("folder-not-writable", "/dl")).toContain("\n\nSave folder: /dl");
    expect(receiveErrorMessage("disk-full", "/dl")).toContain("\n\nSave folder: /dl");
  });

  it("gives every kind a text of its own", () => {
    // A cancel is not shown as a failure: it shares the plain text.
    const kinds = errorKindNames.filter((kind) => kind !== "cancelled");
    expect(new Set(kinds.map((kind) => receiveErrorMessage(kind, "/dl"))).size).toBe(kinds.length);
  });

  it.each([
    ["disk-full", "disk-full"],
    [undefined, "other"],
    ["something-new", "other"],
    ["toString", "other"],
  ])("reads the kind %s as %s", (kind, read) => {
    expect(toReceiveErrorKind(kind)).toBe(read);
  });

  it.each([
    ["invalid-ticket", INVALID_TICKET_TEXT],
    ["sender-unreachable", UNREACHABLE_TEXT],
    ["share-not-offered", NOT_OFFERED_TEXT],
    ["other", "The sender's description of this transfer could not be read. You can still try to receive it."],
  ] as const)("words a failed preview of kind %s", (kind, text) => {
    expect(previewErrorMessage(kind)).toBe(text);
  });
});

describe("receive banner", () => {
  const progress = (done: number, total: number) => ({ bytesTransferred: done, totalBytes: total });
  it.each([
    { name: "before the start", transporting: false, progress: null, names: [], banner: "connecting" },
    { name: "started, no bytes known yet", transporting: true, progress: null, names: [], banner: "connecting" },
    { name: "sizes of 0 bytes", transporting: true, progress: progress(0, 0), names: [], banner: "connecting" },
    { name: "bytes coming", transporting: true, progress: progress(5, 10), names: ["a.txt"], banner: "receiving" },
    { name: "all bytes of a folder archive", transporting: true, progress: progress(10, 10), names: [".quillferry-compressed-My_Photos_1712345678901.tar.zst"], banner: "unpacking" },
    { name: "all bytes of files", transporting: true, progress: progress(10, 10), names: ["a.txt"], banner: "saving" },
  ] as const)("$name: $banner", ({ transporting, progress: p, names, banner }) => {
    expect(receiveBanner(transporting, p, names)).toBe(banner);
  });
});

describe("preview card", () => {
  it.each([
    [".quillferry-compressed-My_Photos_1712345678901.tar.zst", "My Photos"],
    [".quillferry-compressed-odd.tar.zst", "Folder"],
    [".quillferry-bundle-1712345678901", "Multiple Files"],
    ["notes.txt", "notes.txt"],
  ])("%s is titled %s", (fileName, title) => {
    expect(previewTitle(fileName)).toBe(title);
  });

  it("shows bare base64 as a JPEG data URL and keeps data URLs", () => {
    expect(thumbnailSource("QUJD")).toBe("data:image/jpeg;base64,QUJD");
    expect(thumbnailSource("data:image/png;base64,QUJD")).toBe("data:image/png;base64,QUJD");
    expect(thumbnailSource("")).toBeNull();
    expect(thumbnailSource(undefined)).toBeNull();
  });

  it("maps metadata keys and leaves null ones out", () => {
    const metadata = { file_name: "a.png", size: 3, thumbnail: "QUJD", mime_type: "image/png", device_name: null, device_os: "windows" };
    expect(toTicketPreview(metadata as never)).toEqual({ fileName: "a.png", size: 3, thumbnail: "QUJD", mimeType: "image/png", deviceOs: "windows" });
  });
});
