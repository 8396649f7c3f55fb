import { cloudFailureText, CloudError, sendInboxMessage, verifyPairCode } from "./client";
import { encryptPasswordHint, ownHintKeyPair, peerHintKey } from "./hints";
import { bareTicket, buildPasswordHintToken, pairNote } from "./messages";
import { addContact, notePendingPairing, recordSentTicket, type InboxContact } from "./records";
import type { PairedDevice } from "./types";

// Sending a ticket to a contact's inbox, with its password as a sealed hint
// when both devices know each other's hint key; and pairing by code.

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
  if (!password || !id) return { hintSent: false };
  // Only a device this one paired with can open a hint; to any other the
  // password does not travel, and the recipient types it.
  try {
    const peerKey = peerHintKey(send.contact.deviceId);
    const own = await ownHintKeyPair();
    if (!peerKey || !own) return { hintSent: false };
    const sealed = await encryptPasswordHint(password, id, own, peerKey);
    if (!sealed) return { hintSent: false };
    await sendInboxMessage({
      toDeviceId: send.contact.deviceId,
      senderName: send.senderName,
      senderId: send.senderId,
      token: buildPasswordHintToken(id, sealed),
    });
    return { hintSent: true };
  } catch {
    return { hintSent: false };
  }
}

/** The device a code names; nothing is added or sent yet, so the user can confirm it first. */
export function lookUpPairCode(code: string): Promise<PairedDevice> {
  return verifyPairCode(code);
}

/**
 * Completes a pairing with the device a verified code named: it becomes a
 * contact, and it learns this device's hint key through its inbox (a failure to
 * tell it is ignored: it adds this device when it first hears from it).
 */
export async function completePairing(device: PairedDevice, myDeviceId: string, myDeviceName: string): Promise<InboxContact> {
  addContact(device.deviceId, device.deviceName, { origin: "pairing", overrideDeleted: true });
  notePendingPairing(device.deviceId);
  const own = await ownHintKeyPair().catch(() => null);
  await sendInboxMessage({ toDeviceId: device.deviceId, senderName: myDeviceName, senderId: myDeviceId, token: pairNote(own?.publicText ?? null) }).catch(
    () => undefined,
  );
  return { deviceId: device.deviceId, deviceName: device.deviceName, origin: "pairing" };
}
