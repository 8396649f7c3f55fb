import { useEffect } from "react";
import { create } from "zustand";
import { getNetworkState, onNativeEvent } from "../../lib/commands";
import { startConnectivityProbe, startSystemNetworkWatch } from "./connectivity";
import { CONNECTIVITY_PROBE_URL } from "./siteConfig";

// One watch for every screen of a window that shows the state.
const useOnlineStore = create<{ online: boolean | null }>(() => ({ online: null }));
let users = 0;
let stopWatch: (() => void) | undefined;

function startWatch(): () => void {
  const set = (online: boolean | null) => useOnlineStore.setState({ online });
  if (CONNECTIVITY_PROBE_URL !== "") {
    // Online until a probe says otherwise.
    set(true);
    return startConnectivityProbe({ url: CONNECTIVITY_PROBE_URL, onChange: set });
  }
  // Without a probe, the system's own knowledge; unknown until it answers.
  set(null);
  return startSystemNetworkWatch({
    query: getNetworkState,
    listen: (handler) => onNativeEvent("quill:network-state", handler),
    onChange: set,
  });
}

/** true online, false offline, null not known (no probe, and the system has not said). */
export function useConnectivity(): boolean | null {
  useEffect(() => {
    if (users++ === 0) stopWatch = startWatch();
    return () => {
      if (--users === 0) {
        stopWatch?.();
        stopWatch = undefined;
      }
    };
  }, []);
  return useOnlineStore((state) => state.online);
}
