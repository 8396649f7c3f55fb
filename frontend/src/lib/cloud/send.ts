import { cloudFailureText, CloudError, sendInboxMessage, verifyPairCode } from "./client";
import { ownHintKeyPair, peerHintKey, sealTicketProof } from "./hints";
import { bareTicket, buildPasswordHintToken } from "./messages";
import { pairNoteToken } from "./pairing";
import { addContact, notePendingPairing, recordSentTicket, type InboxContact } from "./records";
import type { PairedDevice } from "./types";

// Sending a ticket to a contact's inbox, followed, when both devices know each
// other's hint key (they paired), by its hint: the proof that the ticket comes
// from this device, with the password when there is one; and pairing by code.

export const INVALID_TICKET_TEXT = "Invalid ticket format";
export const NETWORK_ERROR_TEXT = "Network error";

export interface TicketSend {
  contact: InboxContact;
  ticket: string;
  /** The password as the sender typed it; empty or absent: no hint. */
  password?: string;
  senderName: string;
  senderId: string;
}

export interface TicketSent {
  /** The hint went out (the ticket is proven to the recipient). */
  proofSent: boolean;
  /** ... and it carries the password. */
  hintSent: boolean;
}

/** A ticket text this program sends: "blob..." or "screen:...", possibly locked. */
export function isSendableTicket(ticket: string): boolean {
  const bare = bareTicket(ticket.trim());
  return bare.startsWith("blob") || bare.startsWith("screen:");
}

/** The text to show for a failed send. */
export function sendErrorText(error: unknown): string {
  return cloudFailureText(error, NETWORK_ERROR_TEXT);
}

export async function sendTicket(send: TicketSend): Promise<TicketSent> {
  const ticket = send.ticket.trim();
  if (!isSendableTicket(ticket)) throw new CloudError("refused", INVALID_TICKET_TEXT);
  const password = (send.password ?? "").trim();
  const id = await sendInboxMessage({ toDeviceId: send.contact.deviceId, senderName: send.senderName, senderId: send.senderId, token: ticket });
  recordSentTicket(send.contact.deviceId, send.contact.deviceName, ticket, password || undefined);
  const none = { proofSent: false, hintSent: false };
  if (!id) return none;
  // Only a device this one paired with can open a hint; to any other neither
  // the proof nor the password travels, and the recipient receives by hand.
  try {
    const peerKey = peerHintKey(send.contact.deviceId);
    const own = await ownHintKeyPair();
    if (!peerKey || !own) return none;
    const sealed = await sealTicketProof({ ticketMsgId: id, ticket, password: password || undefined }, own, peerKey);
    if (!sealed) return none;
    await sendInboxMessage({
      toDeviceId: send.contact.deviceId,
      senderName: send.senderName,
      senderId: send.senderId,
      token: buildPasswordHintToken(id, sealed),
    });
    return { proofSent: true, hintSent: password !== "" };
  } catch {
    return none;
  }
}

/** The device a code named, with the code: the pairing note proves it was known. */
export interface PairCandidate extends PairedDevice {
  code: string;
}

/** The device a code names; nothing is added or sent yet, so the user can confirm it first. */
export async function lookUpPairCode(code: string): Promise<PairCandidate> {
  return { ...(await verifyPairCode(code)), code };
}

/**
 * Completes a pairing with the device a verified code named: it becomes a
 * contact, and it learns this device's hint key through its inbox, in a note
 * that proves this device knew the code (a failure to tell it is ignored: it
 * adds this device when it first hears from it, as an unverified contact).
 */
export async function completePairing(device: PairCandidate, myDeviceId: string, myDeviceName: string): Promise<InboxContact> {
  addContact(device.deviceId, device.deviceName, { origin: "pairing", overrideDeleted: true });
  notePendingPairing(device.deviceId, device.code);
  const own = await ownHintKeyPair().catch(() => null);
  try {
    const token = await pairNoteToken(device.code, device.deviceId, myDeviceId, myDeviceName, own?.publicText ?? null);
    await sendInboxMessage({ toDeviceId: device.deviceId, senderName: myDeviceName, senderId: myDeviceId, token });
  } catch {
    // Told or not, the contact stands on this side.
  }
  return { deviceId: device.deviceId, deviceName: device.deviceName, origin: "pairing" };
}
