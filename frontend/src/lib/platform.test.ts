import { describe, expect, it } from "vitest";
import { platformFlags } from "./platform";

describe("platformFlags", () => {
  it.each([
    ["windows", { isInsideShell: true, isWindows: true, isLinux: false, isMac: false, isAndroid: false }],
    ["linux", { isInsideShell: true, isWindows: false, isLinux: true, isMac: false, isAndroid: false }],
    ["darwin", { isInsideShell: true, isWindows: false, isLinux: false, isMac: true, isAndroid: false }],
    ["android", { isInsideShell: true, isWindows: false, isLinux: false, isMac: false, isAndroid: true }],
    ["", { isInsideShell: false, isWindows: false, isLinux: false, isMac: false, isAndroid: false }],
  ])("%j", (os, flags) => {
    expect(platformFlags(os)).toStrictEqual({ platformOs: os, ...flags });
  });
});
