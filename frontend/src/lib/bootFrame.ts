// The main window's start frame: index.html holds its boxes, styled inline, and
// the page's first inline script switches it on in the stored theme while the
// document is parsed, so the window's first layout already draws it; nothing of
// it waits for the page's module script to be fetched and run. The small
// windows (tray popup, drop zone) and a window that is not on screen show
// nothing until the interface is there. The build writes the script into the
// page and lists its digest in the content security policy.
import { RECORD_VERSION } from "./persisted";
import { DARK_QUERY, THEME_KEY } from "./theme";

/** Set on the root element while the start frame is to be shown. */
export const BOOT_FRAME_ATTRIBUTE = "data-boot-frame";

export interface BootFrameSettings {
  attribute: string;
  /** The theme store's record in local storage, and the record version it reads. */
  themeKey: string;
  recordVersion: number;
  darkQuery: string;
}

export const bootFrameSettings: BootFrameSettings = {
  attribute: BOOT_FRAME_ATTRIBUTE,
  themeKey: THEME_KEY,
  recordVersion: RECORD_VERSION,
  darkQuery: DARK_QUERY,
};

/**
 * The inline script. It reads the theme as the theme store does (a record of
 * another version, or one that does not parse, leaves "auto") and marks the
 * root as applyTheme does.
 */
export function bootFrameScript(settings: BootFrameSettings = bootFrameSettings): string {
  // "<" is escaped so that no setting can end the script element early.
  const literal = JSON.stringify(settings).replace(/</g, "\\u003c");
  return (
    `(function(s){var d=document.documentElement,p=location.pathname;` +
    `if(p!=="/"&&p!=="/index.html"||document.visibilityState!=="visible")return;` +
    `var t="auto";try{var r=JSON.parse(localStorage.getItem(s.themeKey));` +
    `if(r&&r.version===s.recordVersion&&r.state&&(r.state.activeTheme==="dark"||r.state.activeTheme==="light"))` +
    `t=r.state.activeTheme;}catch(e){}` +
    `if(t==="auto")t=typeof window.matchMedia==="function"&&window.matchMedia(s.darkQuery).matches?"dark":"light";` +
    `d.classList.toggle("dark",t==="dark");d.classList.toggle("light",t==="light");` +
    `d.setAttribute(s.attribute,"");})(${literal});`
  );
}

/** Whether the page shows the start frame (its inline script decided so). */
export function bootFrameShown(): boolean {
  return document.documentElement.hasAttribute(BOOT_FRAME_ATTRIBUTE);
}
