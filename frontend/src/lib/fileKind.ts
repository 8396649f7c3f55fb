// The kind of document a ticket offers, from its MIME type and file name.

export type FileKind = "spreadsheet" | "presentation" | "document" | "pdf" | "json" | "text" | "archive" | "folder" | "image" | "generic";

interface KindRule {
  kind: FileKind;
  mime: (mime: string) => boolean;
  extensions: string[];
}

const containsAny = (...parts: string[]) => (mime: string) => parts.some((part) => mime.includes(part));

// Spreadsheets and presentations come before documents: their office MIME
// types contain "document" too.
const RULES: KindRule[] = [
  { kind: "spreadsheet", mime: containsAny("sheet", "excel", "csv"), extensions: ["xls", "xlsx", "csv"] },
  { kind: "presentation", mime: containsAny("presentation", "powerpoint"), extensions: ["ppt", "pptx"] },
  { kind: "document", mime: containsAny("word", "document"), extensions: ["doc", "docx"] },
  { kind: "pdf", mime: (m) => m === "application/pdf", extensions: ["pdf"] },
  { kind: "json", mime: (m) => m === "application/json", extensions: ["json"] },
  { kind: "text", mime: (m) => m.startsWith("text/"), extensions: ["txt"] },
  { kind: "archive", mime: containsAny("zip", "tar", "rar", "7z", "gzip"), extensions: ["zip", "rar", "7z", "tar", "gz"] },
  { kind: "folder", mime: (m) => m === "inode/directory", extensions: [] },
  { kind: "image", mime: (m) => m.startsWith("image/"), extensions: [] },
];

/** The text after the last ".", in lower case; the whole name when it has none. */
export function fileExtension(fileName?: string | null): string {
  if (!fileName) return "";
  const dot = fileName.lastIndexOf(".");
  return (dot >= 0 ? fileName.slice(dot + 1) : fileName).toLowerCase();
}

export function fileKind(mimeType?: string | null, fileName?: string | null): FileKind {
  const extension = fileExtension(fileName);
  for (const rule of RULES) {
    if ((mimeType != null && rule.mime(mimeType)) || rule.extensions.includes(extension)) return rule.kind;
  }
  return "generic";
}
