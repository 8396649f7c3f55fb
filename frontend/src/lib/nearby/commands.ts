import { invokeCommand, listenEvent, type Unlisten } from "../bridge";
import type { NearbyPeer, NearbyReceiveRequest, TransferDeclined } from "./types";
import { readClipPayload, readDeclinePayload, readPeers, readReceiveRequest } from "./payloads";

// Native commands and events of the device network. Payloads come from other
// copies through the local endpoint, so every one is read defensively.

/** The nearby copies; a failed scan counts as none. */
export async function scanNearbyPeers(): Promise<NearbyPeer[]> {
  try {
    return readPeers(await invokeCommand<unknown>("scan_nearby_peers"));
  } catch {
    return [];
  }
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

export function onReceiveRequest(handler: (request: NearbyReceiveRequest) => void): Unlisten {
  return listenEvent<unknown>("nearby:receive-request", (payload) => {
    const request = readReceiveRequest(payload);
    if (request) handler(request);
  });
}

export function onClipReceived(handler: (clip: { text: string; senderName: string }) => void): Unlisten {
  return listenEvent<unknown>("nearby:clip-received", (payload) => {
    const clip = readClipPayload(payload);
    if (clip) handler(clip);
  });
}

export function onTransferDeclined(handler: (declined: TransferDeclined) => void): Unlisten {
  return listenEvent<unknown>("nearby:transfer-declined", (payload) => handler(readDeclinePayload(payload)));
}
