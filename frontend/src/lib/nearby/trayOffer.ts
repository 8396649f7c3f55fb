import { openDialog } from "../shell/dialog";
import type { NearbyPeer, TransferTicket } from "../commands";
import { pathDisplayName } from "../format";
import { getLocalServerPort } from "./commands";
import { postOffer } from "./http";

// The tray popup's offer to a nearby device: one picked file, shared as the
// popup's own share (so its Transfer tab shows it and can stop it), then
// offered to the device. The popup runs the steps and shows how each ended.

/** The one file to offer, or null when the user cancelled the chooser. */
export async function pickTrayFile(): Promise<string | null> {
  const picked = await openDialog({ multiple: false, directory: false });
  return typeof picked === "string" && picked !== "" ? picked : null;
}

/** Tells the device of the share; rejects when the device did not take the offer. */
export async function postTrayOffer(
  peer: NearbyPeer,
  ticket: TransferTicket,
  path: string,
  senderName: string,
  fileSize: (path: string) => Promise<number>,
): Promise<void> {
  await postOffer(peer, {
    ticket,
    senderName,
    senderPort: await getLocalServerPort(),
    fileName: pathDisplayName(path),
    fileSize: await fileSize(path).catch(() => 0),
  });
}
