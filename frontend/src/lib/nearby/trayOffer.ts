import { openDialog } from "../shell/dialog";
import type { NearbyPeer, TransferTicket } from "../commands";
import { pathDisplayName } from "../format";
import { getLocalServerPort } from "./commands";
import { postOffer } from "./http";

/**
 * The tray popup's offer to a nearby device: one picked file, shared as the
 * popup's own share (so its Transfer tab shows it and can stop it), then
 * offered to the device. A share that cannot start, or a device that cannot be
 * reached, leaves nothing running that the popup does not show.
 */
export async function offerFromTray(
  peer: NearbyPeer,
  startShare: (path: string) => Promise<TransferTicket | null>,
  senderName: string,
  fileSize: (path: string) => Promise<number>,
): Promise<void> {
  const picked = await openDialog({ multiple: false, directory: false });
  const path = typeof picked === "string" ? picked : null;
  if (!path) return;
  const ticket = await startShare(path);
  if (!ticket) return;
  await postOffer(peer, {
    ticket,
    senderName,
    senderPort: await getLocalServerPort(),
    fileName: pathDisplayName(path),
    fileSize: await fileSize(path).catch(() => 0),
  });
}
