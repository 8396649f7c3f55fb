import type { NearbyPeer, NearbyReceiveRequest, TransferDeclined } from "./types";

// Readers for what reaches the interface from the device network. The native
// side fills defaults already; these only make sure a screen never meets a
// value of the wrong type.

type Fields = Record<string, unknown>;

function fields(value: unknown): Fields | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

const text = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);

function port(value: unknown): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 65535 ? value : 0;
}

/** The usable entries of a presence answer, in the answer's order. */
export function readPeers(answer: unknown): NearbyPeer[] {
  if (!Array.isArray(answer)) return [];
  const peers: NearbyPeer[] = [];
  for (const entry of answer) {
    const f = fields(entry);
    if (!f || typeof f.id !== "string" || typeof f.ip !== "string" || f.ip === "") continue;
    const p = port(f.port);
    if (p === 0) continue;
    const lastSeen = typeof f.lastSeen === "number" && Number.isFinite(f.lastSeen) ? f.lastSeen : 0;
    peers.push({ id: f.id, name: text(f.name, ""), os: text(f.os, ""), ip: f.ip, port: p, lastSeen });
  }
  return peers;
}

/** The native queue place an offer or text holds, if any. */
export function readInboxId(payload: unknown): number | undefined {
  const id = fields(payload)?.inboxId;
  return typeof id === "number" && Number.isSafeInteger(id) && id > 0 ? id : undefined;
}

/** An offer, or null when it carries no ticket to act on. */
export function readReceiveRequest(payload: unknown): NearbyReceiveRequest | null {
  const f = fields(payload);
  if (!f) return null;
  const ticket = text(f.ticket, "").trim();
  if (ticket === "") return null;
  const size = f.fileSize;
  const inboxId = readInboxId(f);
  return {
    ticket,
    senderName: text(f.senderName, "Unknown"),
    senderIp: text(f.senderIp, ""),
    senderPort: port(f.senderPort),
    fileName: text(f.fileName, ""),
    fileSize: typeof size === "number" && Number.isFinite(size) && size > 0 ? size : 0,
    ...(inboxId === undefined ? {} : { inboxId }),
  };
}

export interface ClipPayload {
  text: string;
  senderName: string;
  senderIp: string;
  inboxId?: number;
}

/** A received text, or null when there is nothing to show. */
export function readClipPayload(payload: unknown): ClipPayload | null {
  const f = fields(payload);
  if (!f) return null;
  const body = text(f.text, "");
  if (body.trim() === "") return null;
  const inboxId = readInboxId(f);
  return {
    text: body,
    senderName: text(f.senderName, "Unknown"),
    senderIp: text(f.senderIp, ""),
    ...(inboxId === undefined ? {} : { inboxId }),
  };
}

export function readDeclinePayload(payload: unknown): TransferDeclined {
  const f = fields(payload) ?? {};
  return { declinedBy: text(f.declinedBy, ""), senderIp: text(f.senderIp, "") };
}

/** An address as the local endpoint reports it, IPv4-mapped forms reduced to IPv4. */
export function normaliseIp(ip: string): string {
  const lower = ip.trim().toLowerCase();
  return lower.startsWith("::ffff:") && lower.includes(".") ? lower.slice(7) : lower;
}

/** True when a decline came from the device the offer went to. */
export function declineIsFrom(declined: TransferDeclined, peer: Pick<NearbyPeer, "ip">): boolean {
  return declined.senderIp !== "" && normaliseIp(declined.senderIp) === normaliseIp(peer.ip);
}
