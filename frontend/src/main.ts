// The page's entry. In the main window the frame that index.html holds is
// already on (its inline script, see lib/bootFrame.ts): the interface's code is
// compiled and run once that frame has been painted, so the window is drawn at
// once. Elsewhere the interface loads without waiting for a frame.
import { bootFrameShown } from "./lib/bootFrame";

let started = false;
function load(): void {
  if (started) return;
  started = true;
  void import("./start").then(({ start }) => start());
}

if (bootFrameShown()) {
  requestAnimationFrame(() => setTimeout(load, 0));
  // Frames stop when the window is hidden before its first one.
  setTimeout(load, 100);
} else {
  load();
}
