// Pairing by code, proven: the code a device shows is the only thing the two
// devices share before they know each other's key, so every pairing message
// carries a MAC made with a key derived from it.
//
//   "__PAIR__:<key>:<mac>"      the device that entered the code, to the code's owner
//   "__PAIR_ACK__:<key>:<mac>"  the owner's answer
//
// <key> is the sender's hint key ("" when it has none), <mac> the base64url
// HMAC-SHA-256, under HKDF-SHA-256(code, salt, the owner's device id), of the
// JSON list of what the message vouches for: its kind, both device ids, the
// sender's name (the note) and the keys. Anyone can post to any inbox under any
// sender id; without the code shown the MAC cannot be made, so a stranger's
// note is refused and a stored key changes only through a pairing the user
// started (showing a code, or entering one). The owner takes the first proven
// note while its code is shown and stops there: the code is single-use.

const SALT = new TextEncoder().encode("quillferry pairing code v1");
const PAIR_PREFIX = "__PAIR__:";
const ACK_PREFIX = "__PAIR_ACK__:";
const MAC = /^[A-Za-z0-9_-]{43}$/;
const KEY = /^[A-Za-z0-9._-]*$/;

function toBase64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(text: string): Uint8Array<ArrayBuffer> {
  const plain = text.replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(plain + "===".slice((plain.length + 3) % 4));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function codeKey(code: string, ownerId: string): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", new TextEncoder().encode(code), "HKDF", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: SALT, info: new TextEncoder().encode(ownerId) },
    material,
    { name: "HMAC", hash: "SHA-256", length: 256 },
    false,
    ["sign", "verify"],
  );
}

const macInput = (fields: string[]) => new TextEncoder().encode(JSON.stringify(fields));

async function mac(code: string, ownerId: string, fields: string[]): Promise<string> {
  return toBase64Url(new Uint8Array(await crypto.subtle.sign("HMAC", await codeKey(code, ownerId), macInput(fields))));
}

async function macMatches(code: string, ownerId: string, fields: string[], tag: string): Promise<boolean> {
  if (!MAC.test(tag)) return false;
  try {
    return await crypto.subtle.verify("HMAC", await codeKey(code, ownerId), fromBase64Url(tag), macInput(fields));
  } catch {
    return false;
  }
}

export interface PairingProof {
  /** The sender's hint key; "" when it sent none. */
  key: string;
  mac: string;
}

/** The key and MAC a pairing note or answer carries; null when it carries no MAC (an older form, or forged). */
export function parsePairingProof(token: string): PairingProof | null {
  const prefix = token.startsWith(PAIR_PREFIX) ? PAIR_PREFIX : token.startsWith(ACK_PREFIX) ? ACK_PREFIX : null;
  if (!prefix) return null;
  const parts = token.slice(prefix.length).split(":");
  if (parts.length !== 2) return null;
  const [key, tag] = parts as [string, string];
  if (!KEY.test(key) || !MAC.test(tag)) return null;
  return { key, mac: tag };
}

const noteFields = (ownerId: string, senderId: string, senderName: string, key: string) => ["pair", ownerId, senderId, senderName, key];
const ackFields = (ownerId: string, partnerId: string, ownerKey: string, partnerKey: string) => ["ack", ownerId, partnerId, ownerKey, partnerKey];

/** The note the device that entered `code` sends to the code's owner. */
export async function pairNoteToken(code: string, ownerId: string, senderId: string, senderName: string, key: string | null): Promise<string> {
  return `${PAIR_PREFIX}${key ?? ""}:${await mac(code, ownerId, noteFields(ownerId, senderId, senderName, key ?? ""))}`;
}

/** The note's proof when it was made with `code` (shown by `ownerId`) for that sender; else null. */
export async function checkPairNote(token: string, code: string, ownerId: string, senderId: string, senderName: string): Promise<PairingProof | null> {
  const proof = parsePairingProof(token);
  if (!proof || !token.startsWith(PAIR_PREFIX)) return null;
  return (await macMatches(code, ownerId, noteFields(ownerId, senderId, senderName, proof.key), proof.mac)) ? proof : null;
}

/** The owner's answer to a proven note, with its own key. */
export async function pairAckToken(code: string, ownerId: string, partnerId: string, ownerKey: string, partnerKey: string): Promise<string> {
  return `${ACK_PREFIX}${ownerKey}:${await mac(code, ownerId, ackFields(ownerId, partnerId, ownerKey, partnerKey))}`;
}

/** The answer's proof when the owner of `code` made it for this device and its key; else null. */
export async function checkPairAck(token: string, code: string, ownerId: string, myId: string, myKey: string): Promise<PairingProof | null> {
  const proof = parsePairingProof(token);
  if (!proof || !token.startsWith(ACK_PREFIX)) return null;
  return (await macMatches(code, ownerId, ackFields(ownerId, myId, proof.key, myKey), proof.mac)) ? proof : null;
}
