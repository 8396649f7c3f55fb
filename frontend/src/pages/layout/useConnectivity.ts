import { useEffect } from "react";
import { create } from "zustand";
import { getNetworkState, onNativeEvent } from "../../lib/commands";
import { startConnectivityProbe, startSystemNetworkWatch, type NetworkReading } from "./connectivity";
import { CONNECTIVITY_PROBE_URL } from "./siteConfig";

// One watch for every screen of a window that shows the state.
const useNetworkStore = create<NetworkReading>(() => ({ online: null, local: null }));
let users = 0;
let stopWatch: (() => void) | undefined;

function startWatch(): () => void {
  const probing = CONNECTIVITY_PROBE_URL !== "";
  // With a probe, online until it says otherwise; without one, unknown until the system says.
  useNetworkStore.setState({ online: probing ? true : null, local: null });
  const stopSystem = startSystemNetworkWatch({
    query: getNetworkState,
    listen: (handler) => onNativeEvent("quill:network-state", handler),
    onChange: ({ online, local }) => useNetworkStore.setState(probing ? { local } : { online, local }),
  });
  const stopProbe = probing ? startConnectivityProbe({ url: CONNECTIVITY_PROBE_URL, onChange: (online) => useNetworkStore.setState({ online }) }) : () => {};
  return () => {
    stopSystem();
    stopProbe();
  };
}

function useNetworkWatch(): void {
  useEffect(() => {
    if (users++ === 0) stopWatch = startWatch();
    return () => {
      if (--users === 0) {
        stopWatch?.();
        stopWatch = undefined;
      }
    };
  }, []);
}

/** true online, false offline, null not known (no probe, and the system has not said). */
export function useConnectivity(): boolean | null {
  useNetworkWatch();
  return useNetworkStore((state) => state.online);
}

/** Whether any local network is up (devices nearby need no more); null not known. */
export function useLocalNetwork(): boolean | null {
  useNetworkWatch();
  return useNetworkStore((state) => state.local);
}
