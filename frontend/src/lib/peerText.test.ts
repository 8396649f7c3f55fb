import { describe, expect, it } from "vitest";
import { peerText } from "./peerText";

describe("peerText", () => {
  it.each([
    ["report.pdf", "report.pdf"],
    ["Report\u202Ecod.exe", "Report\\u{202E}cod.exe"],
    ["a\u2066b\u2069c\u200Fd\u200Ee\u061Cf", "a\\u{2066}b\\u{2069}c\\u{200F}d\\u{200E}e\\u{61C}f"],
    ["line\nbreak\ttab\u0000nul", "line\\u{A}break\\u{9}tab\\u{0}nul"],
    ["del\u007F c1\u0085 c1\u009F", "del\\u{7F} c1\\u{85} c1\\u{9F}"],
    ["lone \uD800 half", "lone \uFFFD half"],
    // Kept: letters of any script, joiners, emoji (a surrogate pair), the bidi-neutral marks outside the set.
    ["Фото 写真 \u200D\u00A0🙂 صورة.png", "Фото 写真 \u200D\u00A0🙂 صورة.png"],
    // Already shown once: nothing changes.
    ["Report\\u{202E}cod.exe", "Report\\u{202E}cod.exe"],
    ["", ""],
  ])("%j → %j", (text, shown) => {
    expect(peerText(text)).toBe(shown);
  });
});
