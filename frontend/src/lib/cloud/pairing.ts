import { ristretto255, ristretto255_hasher } from "@noble/curves/ed25519.js";

// Pairing by code. The code a device shows is the only thing the two devices
// share before they know each other's key, and it has four digits: whatever
// the messages carry must not let anyone who reads them test codes offline
// (inboxes are readable by device id). So the devices run a password-
// authenticated key exchange (CPace over ristretto255): the group generator is
// hashed from the code and both device ids, each side sends its generator to a
// secret random power, and the shared point is known only to the two sides
// that used the same code. A reader of the messages sees two random group
// elements and tags keyed by that secret: no code can be checked against them.
// A device that sends a share with a guessed code learns whether it guessed
// right only by the answer to that one share, so the owner answers one share
// per code shown (inbox.ts).
//
//   "__PAIR__:<share>:<key>"              the device that entered the code (the joiner), to the code's owner
//   "__PAIR_ACK__:<share>:<key>:<tag>"    the owner's answer, with its confirmation
//   "__PAIR_CONFIRM__:<tag>"              the joiner's confirmation
//
// <share> is a ristretto255 element, <tag> an HMAC-SHA-256, both base64url;
// <key> the sender's hint key ("" when it has none). Each tag covers both ids,
// the joiner's name, both shares and both keys, under a key derived from the
// shared point; the two tags differ by their role. A hint key is taken only
// from a message whose confirmation checked.

const Point = ristretto255.Point;
type GroupElement = InstanceType<typeof Point>;

const GENERATOR_DST = "quillferry pairing generator v2";
const KEY_INFO = "quillferry pairing key v2";
export const PAIR_NOTE_PREFIX = "__PAIR__:";
export const PAIR_ANSWER_PREFIX = "__PAIR_ACK__:";
export const PAIR_CONFIRM_PREFIX = "__PAIR_CONFIRM__:";
const B64URL_32 = /^[A-Za-z0-9_-]{43}$/;
const KEY = /^[A-Za-z0-9._-]*$/;
const encoder = new TextEncoder();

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

/** The generator both sides derive from the code and the two device ids. */
export function pairingGenerator(code: string, ownerId: string, joinerId: string): GroupElement {
  return ristretto255_hasher.hashToCurve(encoder.encode(JSON.stringify([code, ownerId, joinerId])), { DST: GENERATOR_DST });
}

function randomScalar(): bigint {
  const order = Point.Fn.ORDER;
  for (;;) {
    const bytes = crypto.getRandomValues(new Uint8Array(64));
    let value = 0n;
    for (const byte of bytes.reverse()) value = (value << 8n) | BigInt(byte);
    const scalar = value % order;
    if (scalar !== 0n) return scalar;
  }
}

/** A share as it travels; null unless it is a canonical, non-neutral group element. */
function readShare(text: string): GroupElement | null {
  if (!B64URL_32.test(text)) return null;
  try {
    const point = Point.fromBytes(fromBase64Url(text));
    return point.is0() ? null : point;
  } catch {
    return null;
  }
}

interface Transcript {
  ownerId: string;
  joinerId: string;
  joinerName: string;
  joinerShare: string;
  ownerShare: string;
  joinerKey: string;
  ownerKey: string;
}

async function confirmationKey(secret: GroupElement, t: Transcript): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", secret.toBytes() as Uint8Array<ArrayBuffer>, "HKDF", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: encoder.encode(JSON.stringify([KEY_INFO, t.ownerId, t.joinerId, t.joinerShare, t.ownerShare])) },
    material,
    { name: "HMAC", hash: "SHA-256", length: 256 },
    false,
    ["sign", "verify"],
  );
}

const tagInput = (role: "owner" | "joiner", t: Transcript) =>
  encoder.encode(JSON.stringify([role, t.ownerId, t.joinerId, t.joinerName, t.joinerShare, t.ownerShare, t.joinerKey, t.ownerKey]));

async function makeTag(key: CryptoKey, role: "owner" | "joiner", t: Transcript): Promise<string> {
  return toBase64Url(new Uint8Array(await crypto.subtle.sign("HMAC", key, tagInput(role, t))));
}

async function tagMatches(key: CryptoKey, role: "owner" | "joiner", t: Transcript, tag: string): Promise<boolean> {
  if (!B64URL_32.test(tag)) return false;
  return crypto.subtle.verify("HMAC", key, fromBase64Url(tag), tagInput(role, t));
}

// ---- parsing

export interface PairNote {
  share: string;
  key: string;
}

export interface PairAnswer extends PairNote {
  tag: string;
}

/** A well-formed note: a group element and a key text; null for anything else. */
export function parsePairNote(token: string): PairNote | null {
  if (!token.startsWith(PAIR_NOTE_PREFIX)) return null;
  const parts = token.slice(PAIR_NOTE_PREFIX.length).split(":");
  if (parts.length !== 2) return null;
  const [share, key] = parts as [string, string];
  return readShare(share) && KEY.test(key) ? { share, key } : null;
}

export function parsePairAnswer(token: string): PairAnswer | null {
  if (!token.startsWith(PAIR_ANSWER_PREFIX)) return null;
  const parts = token.slice(PAIR_ANSWER_PREFIX.length).split(":");
  if (parts.length !== 3) return null;
  const [share, key, tag] = parts as [string, string, string];
  return readShare(share) && KEY.test(key) && B64URL_32.test(tag) ? { share, key, tag } : null;
}

export function parsePairConfirm(token: string): string | null {
  if (!token.startsWith(PAIR_CONFIRM_PREFIX)) return null;
  const tag = token.slice(PAIR_CONFIRM_PREFIX.length);
  return B64URL_32.test(tag) ? tag : null;
}

// ---- the joiner

/** What the joiner keeps between its note and the owner's answer (in memory only). */
export interface JoinState {
  ownerId: string;
  joinerId: string;
  joinerName: string;
  joinerKey: string;
  share: string;
  scalar: bigint;
}

/** The note for the owner of `code`, and the state to check its answer with. */
export function startJoin(code: string, ownerId: string, joinerId: string, joinerName: string, joinerKey: string | null): { token: string; state: JoinState } {
  const scalar = randomScalar();
  const share = toBase64Url(pairingGenerator(code, ownerId, joinerId).multiply(scalar).toBytes());
  const key = joinerKey ?? "";
  return { token: `${PAIR_NOTE_PREFIX}${share}:${key}`, state: { ownerId, joinerId, joinerName, joinerKey: key, share, scalar } };
}

/**
 * The owner's key and the confirmation to send back, when the answer was made
 * by a device that used the same code for this very note; else null.
 */
export async function checkPairAnswer(token: string, state: JoinState): Promise<{ ownerKey: string; confirmToken: string } | null> {
  const answer = parsePairAnswer(token);
  const ownerShare = answer && readShare(answer.share);
  if (!answer || !ownerShare) return null;
  const t: Transcript = { ...state, joinerShare: state.share, ownerShare: answer.share, ownerKey: answer.key };
  const key = await confirmationKey(ownerShare.multiply(state.scalar), t);
  if (!(await tagMatches(key, "owner", t, answer.tag))) return null;
  return { ownerKey: answer.key, confirmToken: `${PAIR_CONFIRM_PREFIX}${await makeTag(key, "joiner", t)}` };
}

// ---- the owner

/** What the owner keeps between its answer and the joiner's confirmation (in memory only). */
export interface OwnerState {
  joinerId: string;
  joinerKey: string;
  expected: string;
}

/**
 * The owner's answer to a well-formed note sent under `joinerId` and `joinerName`,
 * and the confirmation it then expects; null when the note is not one.
 */
export async function answerPairNote(
  token: string,
  code: string,
  ownerId: string,
  joinerId: string,
  joinerName: string,
  ownerKey: string | null,
): Promise<{ token: string; state: OwnerState } | null> {
  const note = parsePairNote(token);
  const joinerShare = note && readShare(note.share);
  if (!note || !joinerShare) return null;
  const scalar = randomScalar();
  const share = toBase64Url(pairingGenerator(code, ownerId, joinerId).multiply(scalar).toBytes());
  const t: Transcript = { ownerId, joinerId, joinerName, joinerShare: note.share, ownerShare: share, joinerKey: note.key, ownerKey: ownerKey ?? "" };
  const key = await confirmationKey(joinerShare.multiply(scalar), t);
  return {
    token: `${PAIR_ANSWER_PREFIX}${share}:${t.ownerKey}:${await makeTag(key, "owner", t)}`,
    state: { joinerId, joinerKey: note.key, expected: await makeTag(key, "joiner", t) },
  };
}

/** True when the joiner's confirmation is the one the owner's answer expects. */
export function checkPairConfirm(token: string, state: OwnerState): boolean {
  const tag = parsePairConfirm(token);
  if (tag === null || tag.length !== state.expected.length) return false;
  let diff = 0;
  for (let i = 0; i < tag.length; i++) diff |= tag.charCodeAt(i) ^ state.expected.charCodeAt(i);
  return diff === 0;
}
