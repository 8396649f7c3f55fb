import { parsePasswordHint } from "./messages";
import { isLockedStorage, readSecret, SECRET_WAIT_MS, waitAtMost, writeSecret, type Waited } from "./secrets";
import type { InboxMessage } from "./types";

// Password hints: the proof that a ticket comes from a paired device, with the
// password of a locked ticket, sealed so that only the sending and the
// receiving device can open it. Each device keeps a key pair
// for key agreement (X25519, or ECDH P-256 where the webview lacks X25519); the
// private half lives in protected storage, the public halves travel in the
// pairing messages. A hint's key is HKDF-SHA-256 over the two devices' shared
// secret and the ids of its sender and its recipient, in that order: each
// direction has its own key, so a device's own hint posted back to it under
// its partner's id does not open. The hint is AES-256-GCM with the ticket
// message's id as additional data, so a hint cannot be moved onto another
// ticket (what it seals: below).
//
// Sealed form (standard base64 with padding): 12-byte IV, ciphertext, 16-byte tag.
// Public key text: "x25519." or "p256." followed by the raw key in base64url.

export type KeyAlgorithm = "x25519" | "p256";

export interface HintKeyPair {
  algorithm: KeyAlgorithm;
  privateKey: CryptoKey;
  /** The public key as it travels in pairing messages. */
  publicText: string;
}

const IV_BYTES = 12;
const TAG_BYTES = 16;
const HKDF_LABEL = "quillferry ticket proof v2";

const params = (algorithm: KeyAlgorithm): EcKeyImportParams | Algorithm =>
  algorithm === "x25519" ? { name: "X25519" } : { name: "ECDH", namedCurve: "P-256" };

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

const toBase64Url = (bytes: Uint8Array) => toBase64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

function fromBase64Url(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[A-Za-z0-9_-]+$/.test(text)) return null;
  const plain = text.replace(/-/g, "+").replace(/_/g, "/");
  return fromBase64(plain + "===".slice((plain.length + 3) % 4));
}

let x25519Support: Promise<boolean> | null = null;

/** Whether the webview's cryptography has X25519 (checked once). */
export function hasX25519(): Promise<boolean> {
  x25519Support ??= crypto.subtle.generateKey({ name: "X25519" }, false, ["deriveBits"]).then(
    () => true,
    () => false,
  );
  return x25519Support;
}

async function publicText(algorithm: KeyAlgorithm, publicKey: CryptoKey): Promise<string> {
  return `${algorithm}.${toBase64Url(new Uint8Array(await crypto.subtle.exportKey("raw", publicKey)))}`;
}

export async function generateHintKeyPair(algorithm?: KeyAlgorithm): Promise<{ pair: HintKeyPair; privateText: string }> {
  const alg = algorithm ?? ((await hasX25519()) ? "x25519" : "p256");
  const keys = (await crypto.subtle.generateKey(params(alg), true, ["deriveBits"])) as CryptoKeyPair;
  const pkcs8 = new Uint8Array(await crypto.subtle.exportKey("pkcs8", keys.privateKey));
  const pair = { algorithm: alg, privateKey: keys.privateKey, publicText: await publicText(alg, keys.publicKey) };
  return { pair, privateText: `${alg}.${toBase64Url(pkcs8)}` };
}

/** Restores a key pair from its stored private text; null when the text is not one. */
export async function restoreHintKeyPair(privateText: string): Promise<HintKeyPair | null> {
  const [alg, body] = privateText.split(".");
  if ((alg !== "x25519" && alg !== "p256") || !body) return null;
  const pkcs8 = fromBase64Url(body);
  if (!pkcs8) return null;
  try {
    const privateKey = await crypto.subtle.importKey("pkcs8", pkcs8, params(alg), true, ["deriveBits"]);
    // The public half is recomputed through a JWK round trip (WebCrypto has no direct way).
    const jwk = await crypto.subtle.exportKey("jwk", privateKey);
    delete jwk.d;
    jwk.key_ops = [];
    const publicKey = await crypto.subtle.importKey("jwk", jwk, params(alg), true, []);
    return { algorithm: alg, privateKey, publicText: await publicText(alg, publicKey) };
  } catch {
    return null;
  }
}

async function importPeerKey(text: string): Promise<{ algorithm: KeyAlgorithm; key: CryptoKey } | null> {
  const [alg, body, extra] = text.split(".");
  if ((alg !== "x25519" && alg !== "p256") || !body || extra !== undefined) return null;
  const raw = fromBase64Url(body);
  if (!raw) return null;
  try {
    return { algorithm: alg, key: await crypto.subtle.importKey("raw", raw, params(alg), false, []) };
  } catch {
    return null;
  }
}

/** True when a text is a public key this device could agree a hint key with. */
export async function isValidPeerKey(text: string): Promise<boolean> {
  return (await importPeerKey(text)) !== null;
}

/** Which way a hint goes: the device ids of its sender and its recipient. */
export interface HintRoute {
  from: string;
  to: string;
}

async function hintKey(own: HintKeyPair, peerText: string, route: HintRoute, usage: KeyUsage): Promise<CryptoKey | null> {
  const peer = await importPeerKey(peerText);
  if (!peer || peer.algorithm !== own.algorithm) return null;
  try {
    const algorithm = own.algorithm === "x25519" ? { name: "X25519", public: peer.key } : { name: "ECDH", public: peer.key };
    const secret = await crypto.subtle.deriveBits(algorithm, own.privateKey, 256);
    const material = await crypto.subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
    return await crypto.subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: new TextEncoder().encode(JSON.stringify([HKDF_LABEL, route.from, route.to])) },
      material,
      { name: "AES-GCM", length: 256 },
      false,
      [usage],
    );
  } catch {
    return null;
  }
}

async function seal(plain: string, ticketMsgId: string, route: HintRoute, own: HintKeyPair, peerText: string): Promise<string | null> {
  const key = await hintKey(own, peerText, route, "encrypt");
  if (!key) return null;
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: new TextEncoder().encode(ticketMsgId) },
    key,
    new TextEncoder().encode(plain),
  );
  const out = new Uint8Array(IV_BYTES + sealed.byteLength);
  out.set(iv);
  out.set(new Uint8Array(sealed), IV_BYTES);
  return toBase64(out);
}

async function open(encryptedB64: string, ticketMsgId: string, route: HintRoute, own: HintKeyPair, peerText: string): Promise<string | null> {
  const bytes = fromBase64(encryptedB64);
  if (!bytes || bytes.length < IV_BYTES + TAG_BYTES) return null;
  const key = await hintKey(own, peerText, route, "decrypt");
  if (!key) return null;
  try {
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: bytes.slice(0, IV_BYTES), additionalData: new TextEncoder().encode(ticketMsgId) },
      key,
      bytes.slice(IV_BYTES),
    );
    return new TextDecoder("utf-8", { fatal: true }).decode(plain);
  } catch {
    return null;
  }
}

// ---- the proof that a ticket comes from a paired device
//
// Every ticket sent to a paired device is followed by its hint message, sealed
// as above. What it seals proves the ticket: the SHA-256 of the ticket text as
// sent, the time it was sealed, and the password when the ticket is locked and
// the sender included it:  {"v":1,"t":<Unix ms>,"h":"<base64url>","pw":"..."}.
// Only the two paired devices hold the key, the ticket's message id is the
// additional data, and the digest ties it to the text: a stranger who writes a
// paired device's id as `senderId` cannot make one, nor move one onto its own ticket.

export interface TicketProof {
  /** The password of a locked ticket, when the sender included it. */
  password?: string;
}

/** How far a proof's time may lie from this device's clock. */
export const PROOF_SKEW_MS = 10 * 60_000;
const PROOF_MAX_AGE_MS = 30 * 60_000 + PROOF_SKEW_MS;

async function ticketDigest(ticket: string): Promise<string> {
  return toBase64Url(new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(ticket))));
}

/** The ticket message a proof is about, and which way it goes. */
export interface ProofRef extends HintRoute {
  ticketMsgId: string;
  /** The ticket text exactly as its message carries it. */
  ticket: string;
}

export interface ProofInput extends ProofRef {
  password?: string;
  at?: number;
}

/** The sealed proof of a ticket for the device whose public key is given; null when no shared key can be made. */
export async function sealTicketProof(input: ProofInput, own: HintKeyPair, peerText: string): Promise<string | null> {
  const body: { v: 1; t: number; h: string; pw?: string } = { v: 1, t: input.at ?? Date.now(), h: await ticketDigest(input.ticket) };
  if (input.password) body.pw = input.password;
  return seal(JSON.stringify(body), input.ticketMsgId, input, own, peerText);
}

/** What a proof says about the ticket message, or null when it does not prove that very ticket. */
export async function openTicketProof(sealed: string, ref: ProofRef, own: HintKeyPair, peerText: string, now = Date.now()): Promise<TicketProof | null> {
  const plain = await open(sealed, ref.ticketMsgId, ref, own, peerText);
  if (plain === null) return null;
  let body: unknown;
  try {
    body = JSON.parse(plain);
  } catch {
    return null;
  }
  if (typeof body !== "object" || body === null) return null;
  const { v, t, h, pw } = body as Record<string, unknown>;
  if (v !== 1 || typeof t !== "number" || typeof h !== "string" || (pw !== undefined && typeof pw !== "string")) return null;
  if (t > now + PROOF_SKEW_MS || now - t > PROOF_MAX_AGE_MS) return null;
  if (h !== (await ticketDigest(ref.ticket))) return null;
  return pw ? { password: pw } : {};
}

/**
 * The proven tickets among listed messages: ticket message id to its proof.
 * A hint counts only for a ticket with the same `senderId`, and opens only
 * with the key pairing gave for that id, made for hints from it to `ownId`.
 */
export async function provenTickets(
  messages: readonly InboxMessage[],
  own: HintKeyPair | null,
  ownId: string | null,
  peerKeyOf: (deviceId: string) => string | undefined,
  now = Date.now(),
): Promise<Map<string, TicketProof>> {
  const proven = new Map<string, TicketProof>();
  if (!own || !ownId) return proven;
  const byId = new Map(messages.map((m) => [m.id, m]));
  for (const message of messages) {
    const hint = parsePasswordHint(message.token);
    if (!hint || proven.has(hint.ticketMsgId)) continue;
    const ticket = byId.get(hint.ticketMsgId);
    if (!ticket || ticket.senderId !== message.senderId || !message.senderId) continue;
    const peer = peerKeyOf(message.senderId);
    if (!peer) continue;
    const ref = { ticketMsgId: ticket.id, ticket: ticket.token, from: message.senderId, to: ownId };
    const proof = await openTicketProof(hint.encryptedB64, ref, own, peer, now);
    if (proof) proven.set(ticket.id, proof);
  }
  return proven;
}

// ---- this device's key pair

let ownPair: Promise<HintKeyPair | null> | null = null;
// The read of the stored key, kept until its answer has been used: a keyring
// that is still locked is asked once, however often pairing asks again, and an
// answer that comes late (the keyring was unlocked) serves the next attempt.
let storedRead: Promise<string | null> | null = null;
// A read that was given up on once: when it fails later (the native side gives
// up on a keyring nobody unlocks), the next attempt asks again rather than
// settle for a key of this session only, as it does for a locked keyring.
let slowRead: Promise<string | null> | null = null;

async function loadOwnPair(): Promise<HintKeyPair | null> {
  storedRead ??= readSecret("hint_private_key");
  const read = storedRead;
  let waited: Waited<string | null> | null = null;
  try {
    waited = await waitAtMost(read, SECRET_WAIT_MS);
  } catch (error) {
    if (read === slowRead || isLockedStorage(error)) {
      console.error("Protected storage is locked; going on without a hint key for now:", error);
      if (storedRead === read) storedRead = null;
      ownPair = null;
      return null;
    }
    // Without protected storage the pair lives for this session: peers paired now
    // can receive hints until the program restarts, and none are written in the clear.
    console.error("No protected storage for the hint key; it lasts this session only:", error);
  }
  if (waited && !waited.done) {
    // Going on without a key: pairing and sending work as they do without
    // hints, and the key is loaded once the keyring answers, or on the next attempt.
    console.error("Protected storage did not answer (a locked keyring?); going on without a hint key for now");
    ownPair = null;
    slowRead = read;
    read.then(
      () => {
        if (storedRead === read && ownPair === null) void ownHintKeyPair();
      },
      () => {
        if (storedRead === read) storedRead = null;
      },
    );
    return null;
  }
  if (storedRead === read) storedRead = null;
  const protectedStorage = waited !== null;
  const stored = waited?.done ? waited.value : null;
  if (stored) {
    const restored = await restoreHintKeyPair(stored);
    if (restored) return restored;
  }
  try {
    const { pair, privateText } = await generateHintKeyPair();
    // Kept for the next start when storage takes it; a write the keyring holds
    // up does not hold up this session's key.
    if (protectedStorage) await waitAtMost(writeSecret("hint_private_key", privateText), SECRET_WAIT_MS).catch(() => {});
    return pair;
  } catch (error) {
    console.error("Failed to make a hint key:", error);
    return null;
  }
}

/**
 * This device's hint key pair, loaded or made once per window; null when the
 * webview cannot make one, or while protected storage has not answered.
 */
export function ownHintKeyPair(): Promise<HintKeyPair | null> {
  ownPair ??= loadOwnPair();
  return ownPair;
}

export function forgetOwnHintKeyPair(): void {
  ownPair = null;
  storedRead = null;
  slowRead = null;
}

// ---- peers' public keys: kept with the contacts (records.ts)

export { peerHintKey, setPeerHintKey } from "./records";
