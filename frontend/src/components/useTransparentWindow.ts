import { useLayoutEffect } from "react";

/**
 * For the windows that draw their own frame on a transparent window: the
 * document, its body and the root element let the desktop show through around
 * the frame, over whatever the stylesheet gives them. Undone on unmount.
 */
export function useTransparentWindow(): void {
  useLayoutEffect(() => {
    const root = document.getElementById("root");
    const targets = [document.documentElement, document.body, root].filter((element): element is HTMLElement => element !== null);
    const before = targets.map((element) => element.getAttribute("style"));
    for (const element of targets) element.style.setProperty("background", "transparent", "important");
    if (root) {
      root.style.setProperty("min-height", "0");
      root.style.setProperty("height", "100%");
    }
    document.documentElement.style.setProperty("height", "100%");
    document.body.style.setProperty("height", "100%");
    document.body.style.setProperty("overflow", "hidden");
    return () => {
      targets.forEach((element, index) => {
        const style = before[index];
        if (style === null || style === undefined) element.removeAttribute("style");
        else element.setAttribute("style", style);
      });
    };
  }, []);
}
