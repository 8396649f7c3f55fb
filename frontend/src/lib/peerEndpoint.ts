import type { NearbyPeer } from "./commands";

// Requests to another copy's local endpoint, addressed by what presence told us.

/** Posts a JSON body to a path of a nearby copy's endpoint; rejects on a failed or late answer. */
export async function postToPeer(
  peer: Pick<NearbyPeer, "ip" | "port">,
  path: string,
  body: unknown,
  timeoutMs: number,
): Promise<void> {
  const host = peer.ip.includes(":") ? `[${peer.ip}]` : peer.ip;
  const response = await fetch(`http://${host}:${peer.port}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  if (!response.ok) throw new Error(`${peer.ip} answered ${response.status}`);
}
