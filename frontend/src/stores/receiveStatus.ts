import { create } from "zustand";
import { onNativeEvent } from "../lib/commands";
import type { Unlisten } from "../lib/bridge";

// Whether a receive is running, as the main window's frame shows it. The
// native receive events report a start, a completion and a cancellation, but
// no failure: a receive that fails reaches only its caller. The Receive screen
// therefore reports its failures here, both in this store and as the
// window-local DOM event RECEIVE_FAILED_EVENT, so that a frame keeping its own
// flag can clear it too.

export const RECEIVE_FAILED_EVENT = "quillferry:receive-failed";

interface ReceiveStatusState {
  isReceiving: boolean;
  receiveStarted(): void;
  /** Completed, cancelled or failed. */
  receiveEnded(): void;
}

export const useReceiveStatusStore = create<ReceiveStatusState>()((set) => ({
  isReceiving: false,
  receiveStarted: () => set({ isReceiving: true }),
  receiveEnded: () => set({ isReceiving: false }),
}));

/** Follows the native receive events; the frame calls it on mount and undoes it on unmount. */
export function followReceiveEvents(): Unlisten {
  const { receiveStarted, receiveEnded } = useReceiveStatusStore.getState();
  const stops = [
    onNativeEvent("quill:receive-started", receiveStarted),
    onNativeEvent("quill:receive-completed", receiveEnded),
    onNativeEvent("quill:receive-cancelled", receiveEnded),
  ];
  return () => stops.forEach((stop) => stop());
}

/** Called by the Receive screen when its receive ended without a native event saying so. */
export function reportReceiveFailed(): void {
  useReceiveStatusStore.getState().receiveEnded();
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(RECEIVE_FAILED_EVENT));
}
