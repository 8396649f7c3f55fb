import { create } from "zustand";

// Whether a receive is running in this window. The frame sets it from the
// receive events; the receive screen also clears it when `receive_file` fails,
// since no event reports a failed receive.
export const useReceiveStatus = create<{ isReceiving: boolean; setIsReceiving(v: boolean): void }>()((set) => ({
  isReceiving: false,
  setIsReceiving: (isReceiving) => set({ isReceiving }),
}));
