import { postClip, TRAY_CLIP_TIMEOUT_MS } from "./http";
import { startOffer } from "./offer";
import { makeItem } from "./text";
import type { NearbyPeer } from "./types";

// The tray popup's quick actions towards nearby devices. They show nothing and
// report nothing; an offer still ends its own share when it is declined, fails,
// completes or goes unanswered.

/** Offers one file to a device; a refused share (another one runs) is ignored. */
export function offerFileFromTray(peer: NearbyPeer, path: string, deviceName: string): void {
  const offer = startOffer({ peer, items: [makeItem(path, "file")], deviceName, recordElapsed: true, onUpdate: () => {} });
  void offer.outcome;
}

/** Sends the text as typed to every device, without waiting for any of them. */
export function broadcastText(peers: NearbyPeer[], text: string, senderName: string): void {
  if (text.trim() === "") return;
  for (const peer of peers) postClip(peer, { text, senderName }, TRAY_CLIP_TIMEOUT_MS).catch(() => {});
}
