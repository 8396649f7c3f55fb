import { create } from "zustand";
import { onNativeEvent, type ReceiveEventPayload } from "../lib/commands";
import type { Unlisten } from "../lib/bridge";

// Whether a receive of this window is running, as the main window's frame
// shows it. The flows that start receives here (the Receive screen, the
// nearby offer dialog) name each receive to this store; the native events
// name the receive they report, so a receive started anywhere else (another
// window, a command) never moves the frame. A receive that fails reaches only
// its caller: the flow reports its end here, and as the window-local DOM
// event RECEIVE_FAILED_EVENT, so that a frame keeping its own flag can clear
// it too.

export const RECEIVE_FAILED_EVENT = "quillferry:receive-failed";

interface ReceiveStatusState {
  /** A receive of this window has started and not ended. */
  isReceiving: boolean;
  /** The receives of this window not yet ended, by id: whether each has started. */
  own: Readonly<Record<string, boolean>>;
  /** A flow of this window calls `receive_file` with this id. */
  receiveBegan(id: string): void;
  receiveStarted(id: string): void;
  /** Completed, cancelled or failed. */
  receiveEnded(id: string): void;
}

const anyStarted = (own: Readonly<Record<string, boolean>>) => Object.values(own).some(Boolean);

export const useReceiveStatusStore = create<ReceiveStatusState>()((set) => ({
  isReceiving: false,
  own: {},
  receiveBegan: (id) => set((s) => (id in s.own ? s : { own: { ...s.own, [id]: false } })),
  receiveStarted: (id) =>
    set((s) => {
      if (!(id in s.own) || s.own[id]) return s;
      const own = { ...s.own, [id]: true };
      return { own, isReceiving: anyStarted(own) };
    }),
  receiveEnded: (id) =>
    set((s) => {
      if (!(id in s.own)) return s;
      const own = Object.fromEntries(Object.entries(s.own).filter(([key]) => key !== id));
      return { own, isReceiving: anyStarted(own) };
    }),
}));

/** Follows the native receive events; the frame calls it on mount and undoes it on unmount. */
export function followReceiveEvents(): Unlisten {
  const { receiveStarted, receiveEnded } = useReceiveStatusStore.getState();
  const ended = (payload: ReceiveEventPayload) => receiveEnded(payload.receiveId);
  const stops = [
    onNativeEvent("quill:receive-started", (payload) => receiveStarted(payload.receiveId)),
    onNativeEvent("quill:receive-completed", ended),
    onNativeEvent("quill:receive-cancelled", ended),
  ];
  return () => stops.forEach((stop) => stop());
}

/** Called by a flow when its receive ended without a native event saying so. */
export function reportReceiveFailed(id: string): void {
  useReceiveStatusStore.getState().receiveEnded(id);
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(RECEIVE_FAILED_EVENT));
}
