// The requests this copy posts to other copies' local endpoints. Every request
// to another copy goes through here, so each one gets the same address checks
// and the same reading of a refusal (429 and 503: the device is busy).

export const OFFER_TIMEOUT_MS = 8000;
export const DECLINE_TIMEOUT_MS = 5000;
export const CLIP_TIMEOUT_MS = 8000;

export interface OfferBody {
  ticket: string;
  senderName: string;
  senderPort: number;
  fileName: string;
  fileSize: number;
}

export interface DeclineBody {
  declinedBy: string;
}

export interface ClipBody {
  text: string;
  senderName: string;
  token?: string;
}

export type NearbyPath = "/receive" | "/declined" | "/clip";

/** The endpoint address of a copy; throws for an address or port it cannot be. */
export function endpointUrl(ip: string, port: number, path: NearbyPath): string {
  if (!Number.isInteger(port) || port <= 0 || port > 65535) throw new Error(`Invalid port ${port}`);
  const host = ip.includes(":") ? `[${ip}]` : ip;
  let url: URL;
  try {
    url = new URL(`http://${host}:${port}${path}`);
  } catch {
    throw new Error(`Invalid address ${ip}`);
  }
  if (url.pathname !== path || url.search !== "" || url.hash !== "" || url.username !== "" || url.hostname === "") {
    throw new Error(`Invalid address ${ip}`);
  }
  return url.href;
}

/** The device answered and did not take the request. */
export class RefusedError extends Error {
  constructor(readonly status: number) {
    super(
      status === 429 || status === 503
        ? `The device is busy and refused the request (HTTP ${status}). Try again later.`
        : `The device refused the request (HTTP ${status})`,
    );
  }
}

/** True when the device is busy: too many requests from here, or its queue is full. */
export function isBusyRefusal(error: unknown): boolean {
  return error instanceof RefusedError && (error.status === 429 || error.status === 503);
}

/**
 * Posts one JSON body and waits for the answer's head, at most timeoutMs. The
 * answer's body is not read; an answer other than 2xx means the request was
 * not taken and is a failure (a RefusedError).
 */
export async function postJson(url: string, body: object, timeoutMs: number): Promise<void> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error("Request timed out")), timeoutMs);
  try {
    const response = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    if (!response.ok) throw new RefusedError(response.status);
  } finally {
    clearTimeout(timer);
  }
}

/** The longest device name an endpoint takes, in characters, file name, in UTF-8 bytes, and text, in characters. */
export const MAX_NAME_CHARS = 64;
export const MAX_FILE_NAME_BYTES = 255;
export const MAX_CLIP_CHARS = 4000;

/** A device name cut to what an endpoint takes: longer ones are refused whole. */
export function endpointName(name: string): string {
  const chars = Array.from(name);
  return chars.length > MAX_NAME_CHARS ? chars.slice(0, MAX_NAME_CHARS).join("") : name;
}

/** A file name cut, at a character boundary, to the bytes an endpoint takes. */
export function endpointFileName(name: string): string {
  const encoder = new TextEncoder();
  if (encoder.encode(name).length <= MAX_FILE_NAME_BYTES) return name;
  let out = "";
  let bytes = 0;
  for (const char of name) {
    bytes += encoder.encode(char).length;
    if (bytes > MAX_FILE_NAME_BYTES) break;
    out += char;
  }
  return out;
}

export async function postOffer(peer: { ip: string; port: number }, body: OfferBody): Promise<void> {
  const sent = { ...body, senderName: endpointName(body.senderName), fileName: endpointFileName(body.fileName) };
  return postJson(endpointUrl(peer.ip, peer.port, "/receive"), sent, OFFER_TIMEOUT_MS);
}

export async function postDecline(senderIp: string, senderPort: number, body: DeclineBody): Promise<void> {
  return postJson(endpointUrl(senderIp, senderPort, "/declined"), { declinedBy: endpointName(body.declinedBy) }, DECLINE_TIMEOUT_MS);
}

export async function postClip(peer: { ip: string; port: number }, body: ClipBody, timeoutMs = CLIP_TIMEOUT_MS): Promise<void> {
  return postJson(endpointUrl(peer.ip, peer.port, "/clip"), { ...body, senderName: endpointName(body.senderName) }, timeoutMs);
}
