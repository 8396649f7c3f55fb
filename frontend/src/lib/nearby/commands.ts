import { invokeCommand, listenEvent, type Unlisten } from "../bridge";
import type { NearbyPeer, NearbyReceiveRequest, TransferDeclined } from "./types";
import { readClipPayload, readDeclinePayload, readInboxId, readPeers, readReceiveRequest, type ClipPayload } from "./payloads";

// Native commands and events of the device network. Payloads come from other
// copies through the local endpoint, so every one is read defensively.

/**
 * The nearby copies, each entry checked (one that cannot be addressed is left
 * out). Rejects when the scan itself fails: a caller decides whether that means
 * no devices or keeps the list it has.
 */
export async function scanNearbyPeers(): Promise<NearbyPeer[]> {
  return readPeers(await invokeCommand<unknown>("scan_nearby_peers"));
}

export async function announcePresence(deviceName: string): Promise<void> {
  await invokeCommand("announce_presence", { deviceName });
}

export async function stopPresence(): Promise<void> {
  await invokeCommand("stop_presence");
}

/** The port of this copy's local endpoint; 0 when unknown. */
export async function getLocalServerPort(): Promise<number> {
  try {
    const port = await invokeCommand<unknown>("get_local_server_port");
    return typeof port === "number" && Number.isInteger(port) && port > 0 && port < 65536 ? port : 0;
  } catch {
    return 0;
  }
}

/** Stops only the share with this ticket, leaving any other share alone. */
export async function stopOwnShare(ticket: string): Promise<void> {
  await invokeCommand("stop_sharing", { ticket });
}

/**
 * Gives back the native queue place of an offer or text the interface is done
 * with (shown and closed, or not kept), so that its sender may send again;
 * without an id, every place (the interface has just started and holds none).
 * `declinedSender`: the user declined that offer, which came from this
 * address; the address's offers are refused for a while.
 */
export async function inboxDone(inboxId?: number, declinedSender = ""): Promise<void> {
  await invokeCommand("nearby_inbox_done", inboxId === undefined ? {} : declinedSender !== "" ? { inboxId, declinedSender } : { inboxId });
}

function releaseUnread(payload: unknown): void {
  const id = readInboxId(payload);
  if (id !== undefined) inboxDone(id).catch(() => {});
}

export function onReceiveRequest(handler: (request: NearbyReceiveRequest) => void): Unlisten {
  return listenEvent<unknown>("nearby:receive-request", (payload) => {
    const request = readReceiveRequest(payload);
    if (request) handler(request);
    else releaseUnread(payload);
  });
}

export function onClipReceived(handler: (clip: ClipPayload) => void): Unlisten {
  return listenEvent<unknown>("nearby:clip-received", (payload) => {
    const clip = readClipPayload(payload);
    if (clip) handler(clip);
    else releaseUnread(payload);
  });
}

/**
 * Gives back the place of every decline and shake as soon as it arrives: those
 * events hold a native place only while they are on their way to the page.
 */
export function releasePassingEvents(): Unlisten {
  const stops = (["nearby:transfer-declined", "nearby:shake-received"] as const).map((event) => listenEvent<unknown>(event, releaseUnread));
  return () => stops.forEach((stop) => stop());
}

export function onTransferDeclined(handler: (declined: TransferDeclined) => void): Unlisten {
  return listenEvent<unknown>("nearby:transfer-declined", (payload) => handler(readDeclinePayload(payload)));
}
