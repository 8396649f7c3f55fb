// Text that came from another device (a file name, a device or sender name)
// as the interface shows it. Control characters (C0, DEL, C1) and the
// characters that reorder text on screen (bidirectional marks, embeddings,
// overrides and isolates) are written as \u{HEX}, so that a name cannot hide
// its real extension or break a line; a lone surrogate becomes U+FFFD. The
// result holds none of them, so showing it again changes nothing.

function shownEscaped(cp: number): boolean {
  return (
    cp < 0x20 ||
    (cp >= 0x7f && cp <= 0x9f) ||
    cp === 0x061c ||
    cp === 0x200e ||
    cp === 0x200f ||
    (cp >= 0x202a && cp <= 0x202e) ||
    (cp >= 0x2066 && cp <= 0x2069)
  );
}

export function peerText(text: string): string {
  let out = "";
  for (const ch of text) {
    const cp = ch.codePointAt(0) ?? 0xfffd;
    if (cp >= 0xd800 && cp <= 0xdfff) out += "\ufffd";
    else if (shownEscaped(cp)) out += `\\u{${cp.toString(16).toUpperCase()}}`;
    else out += ch;
  }
  return out;
}
