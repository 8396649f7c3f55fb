import { describe, expect, it } from "vitest";
import { fileKind } from "./fileKind";

describe("fileKind", () => {
  it.each([
    ["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", undefined, "spreadsheet"],
    ["application/vnd.openxmlformats-officedocument.presentationml.presentation", undefined, "presentation"],
    ["application/vnd.openxmlformats-officedocument.wordprocessingml.document", undefined, "document"],
    [undefined, "Budget.XLSX", "spreadsheet"],
    ["text/csv", "data.csv", "spreadsheet"],
    ["application/gzip", undefined, "archive"],
    ["inode/directory", "report.pdf", "pdf"],
    ["inode/directory", "Holiday photos", "folder"],
    ["image/png", undefined, "image"],
    [undefined, "photo.png", "generic"],
    ["application/octet-stream", "notes.txt", "text"],
    ["application/pdf", undefined, "pdf"],
    ["application/json", undefined, "json"],
    [undefined, "archive.tar.gz", "archive"],
    [undefined, "csv", "spreadsheet"],
    [null, null, "generic"],
  ])("%s / %s → %s", (mime, name, kind) => {
    expect(fileKind(mime, name)).toBe(kind);
  });
});
