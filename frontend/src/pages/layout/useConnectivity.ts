import { useEffect, useState } from "react";
import { startConnectivityProbe } from "./connectivity";
import { CONNECTIVITY_PROBE_URL } from "./siteConfig";

/** Online until a probe says otherwise. */
export function useConnectivity(url: string = CONNECTIVITY_PROBE_URL): boolean {
  const [online, setOnline] = useState(true);
  useEffect(() => startConnectivityProbe({ url, onChange: setOnline }), [url]);
  return online;
}
