import { useLayoutEffect, useRef } from "react";

/**
 * Makes a box whose texts change often (a progress card, ten times a second)
 * a boundary for layout: it keeps the height its content has at its width, so
 * a changed text is laid out, and repainted, within the box alone. Without it
 * every change lays out the boxes around the text too, and the window
 * repaints everything from the text down to its bottom, at its full width.
 *
 * The height is measured again whenever the box's width changes; its texts
 * must not wrap into more lines as they change.
 */
export function useLayoutBoundary<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    let width = -1;
    const pin = () => {
      const now = box.getBoundingClientRect().width;
      if (now === width) return;
      width = now;
      box.style.contain = "";
      box.style.height = "";
      box.style.height = `${box.getBoundingClientRect().height}px`;
      box.style.contain = "size layout";
    };
    pin();
    const observer = new ResizeObserver(pin);
    observer.observe(box);
    return () => observer.disconnect();
  }, []);
  return ref;
}
