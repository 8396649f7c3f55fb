import { cloudFailureText, CloudError, sendInboxMessage } from "./client";
import { ownHintKeyPair, peerHintKey, sealTicketProof } from "./hints";
import { bareTicket, buildPasswordHintToken } from "./messages";
import { recordSentTicket, type InboxContact } from "./records";

// Sending a ticket to a contact's inbox, followed, when both devices know each
// other's hint key (they paired), by its hint: the proof that the ticket comes
// from this device, with the password when there is one.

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
    const proof = { ticketMsgId: id, ticket, from: send.senderId, to: send.contact.deviceId, password: password || undefined };
    const sealed = await sealTicketProof(proof, own, peerKey);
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
