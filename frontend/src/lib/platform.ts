import { isInsideShell } from "./bridge";
import { platform as osPlatform } from "./shell/os";

// Which system the interface runs on, as the shell reports it. Screens branch on
// these flags: "windows" keeps the Windows branches and "linux" is the desktop
// case. Outside the shell the string is empty and every flag is false.

export interface PlatformFlags {
  platformOs: string;
  isInsideShell: boolean;
  isAndroid: boolean;
  isMac: boolean;
  isWindows: boolean;
  isLinux: boolean;
}

export function platformFlags(platformOs: string): PlatformFlags {
  return {
    platformOs,
    isInsideShell: platformOs !== "",
    isAndroid: platformOs.includes("android"),
    isMac: platformOs.includes("darwin"),
    isWindows: platformOs.includes("windows"),
    isLinux: platformOs.includes("linux"),
  };
}

let current: PlatformFlags = platformFlags("");

/** The flags fixed at start-up; the empty set until initPlatform has answered. */
export function getPlatform(): PlatformFlags {
  return current;
}

/** Asks the shell once which system this is; outside it, or on failure, nothing is known. */
export async function initPlatform(): Promise<PlatformFlags> {
  if (!isInsideShell()) return current;
  try {
    current = platformFlags(await osPlatform());
  } catch (error) {
    console.error("Failed to read the platform:", error);
  }
  return current;
}

/** On a Mac inside the shell the window itself is the background; elsewhere nothing changes. */
export function applyPlatformBackground(flags: PlatformFlags = current): void {
  if (flags.isMac && flags.isInsideShell) document.documentElement.style.setProperty("--body-bg", "transparent");
}
