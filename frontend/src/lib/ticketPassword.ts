// Password-locked tickets.
//
// A locked ticket never holds the ticket in the clear: whoever reads the text
// learns nothing that lets them reach the sender without the password. Format
// (one line, every field base64url without padding):
//
//   blob::pw:v1.<salt>.<iv>.<ciphertext>
//
//   "blob"        keeps the text recognisable as a ticket to the places that sort
//                 texts by their first word (the inbox); it is not a ticket itself
//   "::pw:"       the marker that says a password is needed
//   "v1"          the format version; it fixes everything below
//   salt          16 random bytes
//   iv            12 random bytes
//   ciphertext    AES-256-GCM of the ticket's UTF-8 bytes (tag appended), under the
//                 key PBKDF2-HMAC-SHA-256(password's UTF-8 bytes, salt, 600,000
//                 iterations, 256 bits), with the additional data "blob::pw:v1"
//
// Unlocking with the wrong password, or from a text changed anywhere after the
// marker, fails the GCM check; nothing is sent to the sender before it succeeds.

export const TICKET_PASSWORD_MARKER = "::pw:";
export const INCORRECT_PASSWORD_TEXT = "Incorrect password. Please try again.";
export const DAMAGED_TICKET_TEXT = "This protected transfer code is incomplete or damaged. Ask the sender for it again.";

const PREFIX = "blob";
const VERSION = "v1";
const HEADER = `${PREFIX}${TICKET_PASSWORD_MARKER}${VERSION}`;
const PBKDF2_ITERATIONS = 600_000;
const SALT_BYTES = 16;
const IV_BYTES = 12;
const GCM_TAG_BYTES = 16;

export type UnlockFailure = "wrong-password" | "damaged";

export class TicketUnlockError extends Error {
  readonly reason: UnlockFailure;
  constructor(reason: UnlockFailure) {
    super(reason === "wrong-password" ? INCORRECT_PASSWORD_TEXT : DAMAGED_TICKET_TEXT);
    this.name = "TicketUnlockError";
    this.reason = reason;
  }
}

const encoder = new TextEncoder();

function toBase64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4);
  try {
    const binary = atob(padded);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

async function deriveKey(password: string, salt: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", encoder.encode(password), "PBKDF2", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations: PBKDF2_ITERATIONS },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

/** True when the text asks for a password (the marker occurs anywhere in it). */
export function hasTicketPassword(text: string): boolean {
  return text.includes(TICKET_PASSWORD_MARKER);
}

/** Locks a ticket under a password; the result can be passed on in its place. */
export async function protectTicket(ticket: string, password: string): Promise<string> {
  const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES));
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const key = await deriveKey(password, salt);
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: encoder.encode(HEADER) },
    key,
    encoder.encode(ticket),
  );
  return [HEADER, toBase64Url(salt), toBase64Url(iv), toBase64Url(new Uint8Array(sealed))].join(".");
}

interface LockedParts {
  salt: Uint8Array<ArrayBuffer>;
  iv: Uint8Array<ArrayBuffer>;
  sealed: Uint8Array<ArrayBuffer>;
}

function parseLocked(text: string): LockedParts | null {
  const fields = text.split(".");
  if (fields.length !== 4 || fields[0] !== HEADER) return null;
  const [salt, iv, sealed] = fields.slice(1).map(fromBase64Url);
  if (!salt || !iv || !sealed) return null;
  if (salt.length !== SALT_BYTES || iv.length !== IV_BYTES || sealed.length <= GCM_TAG_BYTES) return null;
  return { salt, iv, sealed };
}

/** True when the text is a whole locked ticket (it may still hold a wrong password's ticket). */
export function isLockedTicketText(text: string): boolean {
  return parseLocked(text.trim()) !== null;
}

/**
 * The ticket a text stands for, ready for the native commands. A text without
 * the marker is a plain ticket and comes back trimmed, whatever the password.
 * Rejects with a TicketUnlockError: "wrong-password" (its message is the text
 * the receive screen shows) or "damaged" when the text is not a locked ticket.
 */
export async function unlockTicket(text: string, password: string): Promise<string> {
  const trimmed = text.trim();
  if (!hasTicketPassword(trimmed)) return trimmed;
  const parts = parseLocked(trimmed);
  if (!parts) throw new TicketUnlockError("damaged");
  const key = await deriveKey(password, parts.salt);
  let plain: ArrayBuffer;
  try {
    plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: parts.iv, additionalData: encoder.encode(HEADER) },
      key,
      parts.sealed,
    );
  } catch {
    throw new TicketUnlockError("wrong-password");
  }
  return new TextDecoder().decode(plain);
}
