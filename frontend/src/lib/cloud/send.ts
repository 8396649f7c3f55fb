import { cloudFailureText, CloudError, sendInboxMessage } from "./client";
import { ownHintKeyPair, peerHintKey, sealTicketProof } from "./hints";
import { pairingOutcome } from "./joining";
import { bareTicket, buildPasswordHintToken } from "./messages";
import { recordSentTicket, type InboxContact } from "./records";

// Sending a ticket to a contact's inbox, followed, when both devices know each
// other's hint key (they paired), by its hint: the proof that the ticket comes
// from this device, with the password when there is one. A pairing this device
// has just started brings the contact's key with its answer: the ticket waits
// for it, so that it goes proven and its password sealed.

export const INVALID_TICKET_TEXT = "Invalid ticket format";
export const NETWORK_ERROR_TEXT = "Network error";

export interface TicketSend {
  contact: InboxContact;
  ticket: string;
  /** The password as the sender typed it; empty or absent: no hint. */
  password?: string;
  senderName: string;
  senderId: string;
  /** Called when the send waits for a pairing just made to bring the contact's key. */
  onWaitingForKey?(): void;
}

export interface TicketSent {
  /** The hint went out (the ticket is proven to the recipient). */
  proofSent: boolean;
  /** ... and it carries the password. */
  hintSent: boolean;
  /** Why a password that was given did not travel with the ticket. */
  passwordLeftOut?: string;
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

const nameOf = (contact: InboxContact) => contact.deviceName.trim() || "The contact";

export const pairingRefusedText = (name: string) => `The pairing with ${name} could not be confirmed, so nothing was sent.`;

export async function sendTicket(send: TicketSend): Promise<TicketSent> {
  const ticket = send.ticket.trim();
  if (!isSendableTicket(ticket)) throw new CloudError("refused", INVALID_TICKET_TEXT);
  const password = (send.password ?? "").trim();
  const name = nameOf(send.contact);
  let unconfirmed = false;
  const pairing = pairingOutcome(send.contact.deviceId);
  if (pairing) {
    send.onWaitingForKey?.();
    const outcome = await pairing;
    // The device that answered did not prove it showed the code: nothing goes to it.
    if (outcome === "refused") throw new CloudError("refused", pairingRefusedText(name));
    unconfirmed = outcome === "unanswered";
  }
  const id = await sendInboxMessage({ toDeviceId: send.contact.deviceId, senderName: send.senderName, senderId: send.senderId, token: ticket });
  const proof = id ? await sendProof(send, id, ticket, password) : { sent: false as const, reason: "the service gave the ticket no id" };
  // The conversation shows a password beside a sent ticket only when the recipient got it too.
  recordSentTicket(send.contact.deviceId, send.contact.deviceName, ticket, proof.sent ? password || undefined : undefined);
  if (proof.sent) return { proofSent: true, hintSent: password !== "" };
  const sent: TicketSent = { proofSent: false, hintSent: false };
  if (password) sent.passwordLeftOut = unconfirmed ? `${name} did not confirm the pairing in time` : proof.reason;
  return sent;
}

type ProofSent = { sent: true } | { sent: false; reason: string };

/**
 * The hint after a ticket. Only a device this one paired with can open a
 * hint; to any other neither the proof nor the password travels, and the
 * recipient receives by hand.
 */
async function sendProof(send: TicketSend, id: string, ticket: string, password: string): Promise<ProofSent> {
  const name = nameOf(send.contact);
  const peerKey = peerHintKey(send.contact.deviceId);
  if (!peerKey) return { sent: false, reason: `${name} was not paired with this device by code, so it has no key to open it` };
  const own = await ownHintKeyPair().catch(() => null);
  if (!own) return { sent: false, reason: "this device's key is not available (protected storage did not answer)" };
  const proof = { ticketMsgId: id, ticket, from: send.senderId, to: send.contact.deviceId, password: password || undefined };
  const sealed = await sealTicketProof(proof, own, peerKey).catch(() => null);
  if (!sealed) return { sent: false, reason: `it could not be sealed with ${name}'s key` };
  try {
    await sendInboxMessage({
      toDeviceId: send.contact.deviceId,
      senderName: send.senderName,
      senderId: send.senderId,
      token: buildPasswordHintToken(id, sealed),
    });
  } catch (error) {
    return { sent: false, reason: `its message was not delivered (${sendErrorText(error)})` };
  }
  return { sent: true };
}
