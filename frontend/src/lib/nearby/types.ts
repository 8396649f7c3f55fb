// Records of the device network as the interface reads them.

export type { NearbyPeer } from "../commands";

export type NearbyItemType = "file" | "folder";

/** Something picked to be offered to a nearby device. */
export interface NearbyOfferItem {
  path: string;
  name: string;
  type: NearbyItemType;
}

/** An offer another copy posted to this one. */
export interface NearbyReceiveRequest {
  ticket: string;
  senderName: string;
  senderIp: string;
  senderPort: number;
  /** What the sender claims; may be empty and may not match the ticket. */
  fileName: string;
  fileSize: number;
  /** The place the native side keeps for it until the interface is done with it; absent when none. */
  inboxId?: number;
}

/** A text another copy posted to this one. */
export interface ReceivedClip {
  text: string;
  senderName: string;
  /** Address of the copy that sent it; empty when unknown. */
  senderIp: string;
  /** ms since the epoch, set on arrival. */
  receivedAt: number;
  inboxId?: number;
}

/** The refusal of one of this copy's offers. */
export interface TransferDeclined {
  declinedBy: string;
  /** Address of the copy that declined; empty when the endpoint could not tell. */
  senderIp: string;
}

/** The offer phases shared by the list's send sheet and the toss view. */
export type OfferPhase = "idle" | "preparing" | "sending" | "done" | "error";
