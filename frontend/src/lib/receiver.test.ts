import { describe, expect, it } from "vitest";
import {
  cancelledReceiveName,
  parseFileNames,
  previewTitle,
  receivedDisplayName,
  receivedPathType,
  receiveErrorMessage,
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
  it.each([
    ["Permission denied (os error 13): The app cannot write to the chosen save folder.", "Permission denied. Please choose a different save folder."],
    ["Failed to receive file: PermissionDenied", "Permission denied. Please choose a different save folder."],
    ["Failed to receive file: PERMISSION DENIED", "Permission denied. Please choose a different save folder."],
    ["Failed to receive file: path is not absolute", "Save folder is not valid. Please tap the folder icon and choose a different location.\n\nCurrent path: /dl"],
    ["Failed to receive file: export failed", "Save folder is not valid. Please tap the folder icon and choose a different location.\n\nCurrent path: /dl"],
    ["Failed to receive file: Connection failed: refused", "Could not connect to the sender. Make sure they still have QuillFerry open and try again."],
    // The sender stopped its share mid-download: the native side words it as the lost connection.
    ["Failed to receive file: error: Connection to the sender was lost: connected error: closed by peer: code 0", "Could not connect to the sender. Make sure they still have QuillFerry open and try again."],
    ["Failed to receive file: could not connect", "Could not connect to the sender. Make sure they still have QuillFerry open and try again."],
    ["Failed to receive file: a.txt already exists", "A file with the same name already exists in your save folder. Please choose a different folder."],
    ["Task error: panicked", "Transfer failed. Please check your save folder and try again."],
  ])("%s", (error, message) => {
    expect(receiveErrorMessage(error, "/dl")).toBe(message);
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
