import { cloudApiBase } from "./config";
import type { CloudUser, InboxMessage, PairedDevice } from "./types";

// The one module that talks to the cloud service over HTTP. Every call fails
// with a CloudError: "network" when no usable answer came (no connection, or a
// body that is not JSON), "refused" when the service answered with a refusal.
// A call succeeds only on a 2xx status whose body carries no `error` or `detail`.
// Every call gives up after CLOUD_TIMEOUT_MS ("timeout"): a service that takes
// the connection and never answers must not hold a screen in its waiting state.

export type CloudErrorKind = "network" | "refused" | "timeout";

export class CloudError extends Error {
  readonly kind: CloudErrorKind;
  readonly status: number | undefined;
  constructor(kind: CloudErrorKind, message: string, status?: number) {
    super(message);
    this.name = "CloudError";
    this.kind = kind;
    this.status = status;
  }
}

export const INVALID_PAIR_CODE_TEXT = "Invalid or expired code";
export const FAILED_TO_SEND_TEXT = "Failed to send";
export const CLOUD_OFF_TEXT = "The cloud service is not configured in this build";
export const TIMEOUT_TEXT = "The cloud service did not answer in time. Try again later.";

export const CLOUD_TIMEOUT_MS = 15_000;
let timeoutMs = CLOUD_TIMEOUT_MS;

/** Changes how long a call waits for its answer; for tests. */
export function setCloudTimeoutMs(ms: number): void {
  timeoutMs = ms;
}

/** The text a screen shows for a failed call: the service's reason, the time-out, or its own network text. */
export function cloudFailureText(error: unknown, networkText: string): string {
  if (error instanceof CloudError && (error.kind === "refused" || error.kind === "timeout")) return error.message;
  return networkText;
}

type Json = Record<string, unknown>;

export function authHeaders(token: string): Record<string, string> {
  return { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
}

const JSON_HEADERS = { "Content-Type": "application/json" };

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

interface Answer {
  status: number;
  ok: boolean;
  statusText: string;
  /** The parsed body; undefined when it was not JSON. */
  body: unknown;
}

interface RequestOptions {
  method?: string;
  body?: Json;
  token?: string;
}

async function request(path: string, options: RequestOptions = {}): Promise<Answer> {
  const base = cloudApiBase();
  if (!base) throw new CloudError("network", CLOUD_OFF_TEXT);
  const headers: Record<string, string> | undefined = options.token
    ? authHeaders(options.token)
    : options.body
      ? JSON_HEADERS
      : undefined;
  // The time-out covers the whole answer, body included.
  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, timeoutMs);
  try {
    let response: Response;
    try {
      response = await fetch(`${base}${path}`, {
        method: options.method ?? "GET",
        headers,
        body: options.body ? JSON.stringify(options.body) : undefined,
        signal: abort.signal,
      });
    } catch (error) {
      if (timedOut) throw new CloudError("timeout", TIMEOUT_TEXT);
      throw new CloudError("network", error instanceof Error ? error.message : String(error));
    }
    let raw: string;
    try {
      raw = await response.text();
    } catch (error) {
      if (timedOut) throw new CloudError("timeout", TIMEOUT_TEXT);
      throw new CloudError("network", error instanceof Error ? error.message : String(error));
    }
    let body: unknown;
    try {
      body = JSON.parse(raw);
    } catch {
      body = undefined;
    }
    return { status: response.status, ok: response.ok, statusText: response.statusText, body };
  } finally {
    clearTimeout(timer);
  }
}

/** The reason of a refusal: `detail` (text, or the `msg` of its first element), else `error`. */
export function refusalText(body: unknown, fallback: string): string {
  if (!isObject(body)) return fallback;
  if (typeof body.detail === "string" && body.detail) return body.detail;
  if (typeof body.error === "string" && body.error) return body.error;
  if (Array.isArray(body.detail)) {
    const first: unknown = body.detail[0];
    if (isObject(first) && typeof first.msg === "string" && first.msg) return first.msg;
  }
  return fallback;
}

/** The refusal text of an inbox send: `detail` text, `error` text, first `msg` of a `detail` list. */
export function inboxErrorText(body: unknown): string {
  return refusalText(body, FAILED_TO_SEND_TEXT);
}

function serverErrorText(answer: Answer): string {
  return `Server error: ${answer.statusText || String(answer.status)}`;
}

/** The JSON body of a successful answer; anything else throws. */
function accepted(answer: Answer, refusedFallback = "The service refused the request"): Json {
  if (answer.body === undefined) throw new CloudError("network", serverErrorText(answer), answer.status);
  const body = isObject(answer.body) ? answer.body : {};
  const refused = !answer.ok || typeof body.error === "string" || body.detail !== undefined;
  if (refused) throw new CloudError("refused", refusalText(body, `${refusedFallback} (${answer.status})`), answer.status);
  return body;
}

// ---- accounts

export interface SignedIn {
  token: string;
  user: CloudUser;
}

/** A user record as the service sent it, or null when it lacks the members every screen reads. */
export function readUser(value: unknown): CloudUser | null {
  if (!isObject(value)) return null;
  const uid = text(value.uid);
  const username = text(value.username);
  if (!uid || username === undefined) return null;
  return {
    ...(value as object),
    uid,
    username,
    displayName: text(value.displayName) ?? username,
    email: text(value.email) ?? "",
  } as CloudUser;
}

function signedIn(body: Json): SignedIn {
  const token = text(body.token);
  const user = readUser(body.user);
  if (!token || !user) throw new CloudError("refused", "The service sent an incomplete sign-in answer");
  return { token, user };
}

export async function sendRegisterOtp(username: string, email: string): Promise<void> {
  accepted(await request("/api/auth/send-register-otp", { method: "POST", body: { username, email } }));
}

export async function registerAccount(
  username: string,
  email: string,
  password: string,
  otp: string,
  deviceId: string,
  fcmToken: string | null,
): Promise<SignedIn> {
  const body = { username, email, password, device_id: deviceId, otp, fcm_token: fcmToken };
  return signedIn(accepted(await request("/api/auth/register", { method: "POST", body })));
}

export async function loginAccount(
  emailOrUsername: string,
  password: string,
  deviceId: string,
  fcmToken: string | null,
): Promise<SignedIn> {
  const body = { email_or_username: emailOrUsername, password, device_id: deviceId, fcm_token: fcmToken };
  return signedIn(accepted(await request("/api/auth/login", { method: "POST", body })));
}

/** The account behind a token, or null when the answer names none. */
export async function fetchCurrentUser(token: string): Promise<CloudUser | null> {
  return readUser(accepted(await request("/api/auth/me", { token })).user);
}

export async function searchUsers(query: string, token: string): Promise<CloudUser[]> {
  const body = accepted(await request(`/api/users/search?q=${encodeURIComponent(query)}`, { token }));
  if (!Array.isArray(body.users)) return [];
  return body.users.map(readUser).filter((user): user is CloudUser => user !== null);
}

export async function updateProfile(
  token: string,
  change: { displayName: string } | { avatar: { type: string; value: string } },
): Promise<void> {
  accepted(await request("/api/auth/profile", { method: "PATCH", token, body: { ...change } }));
}

export async function recordInvite(token: string, targetUid: string): Promise<void> {
  accepted(await request("/api/auth/record-invite", { method: "POST", token, body: { targetUid } }));
}

export async function removeInvite(token: string, targetUid: string): Promise<void> {
  accepted(await request("/api/auth/remove-invite", { method: "POST", token, body: { targetUid } }));
}

export async function removeInviteFromSender(token: string, senderUid: string): Promise<void> {
  accepted(await request("/api/auth/remove-invite-from-sender", { method: "POST", token, body: { senderUid } }));
}

export async function requestPasswordReset(email: string): Promise<void> {
  accepted(await request("/api/auth/forgot-password", { method: "POST", body: { email } }));
}

export async function resetPassword(email: string, otp: string, newPassword: string): Promise<void> {
  accepted(await request("/api/auth/reset-password", { method: "POST", body: { email, otp, new_password: newPassword } }));
}

export async function deleteAccount(password: string, token: string): Promise<void> {
  accepted(await request("/api/auth/delete-account", { method: "POST", token, body: { password } }));
}

// ---- inbox

export interface InboxSend {
  toDeviceId: string;
  senderName: string;
  senderId: string;
  token: string;
}

/** Sends one message; resolves with the id the service gave it, when it gave one. */
export async function sendInboxMessage(message: InboxSend): Promise<string | undefined> {
  const body = { to_device_id: message.toDeviceId, sender_name: message.senderName, sender_id: message.senderId, token: message.token };
  const answer = await request("/api/inbox/send", { method: "POST", body });
  if (!answer.ok) throw new CloudError("refused", inboxErrorText(answer.body), answer.status);
  if (answer.body === undefined) throw new CloudError("network", serverErrorText(answer), answer.status);
  const id = isObject(answer.body) ? answer.body.id : undefined;
  return typeof id === "string" && id ? id : typeof id === "number" ? String(id) : undefined;
}

/** The invitation and reply form of the inbox send: the recipient is `receiver_id`. */
async function sendNote(receiverId: string, senderName: string, senderId: string, token: string): Promise<string | undefined> {
  const body = { receiver_id: receiverId, sender_name: senderName, sender_id: senderId, token, file_size: 0 };
  const answer = await request("/api/inbox/send", { method: "POST", body });
  const json = accepted(answer, FAILED_TO_SEND_TEXT);
  return typeof json.id === "string" ? json.id : undefined;
}

export function sendContactInvite(
  receiverId: string,
  senderName: string,
  senderId: string,
  username: string,
  uid: string,
): Promise<string | undefined> {
  return sendNote(receiverId, senderName, senderId, `INVITE:${username}:${uid}`);
}

export async function replyToInvite(
  receiverId: string,
  senderName: string,
  senderId: string,
  msgId: string,
  accept: boolean,
): Promise<void> {
  await sendNote(receiverId, senderName, senderId, `${accept ? "INVITE_ACCEPT" : "INVITE_DECLINE"}:${msgId}`);
}

/** A listed message as the client keeps it, or null when it lacks an id or a text. */
export function readInboxMessage(value: unknown): InboxMessage | null {
  if (!isObject(value)) return null;
  const id = typeof value.id === "number" ? String(value.id) : text(value.id);
  const token = text(value.token);
  if (!id || token === undefined) return null;
  const message: InboxMessage = {
    id,
    token,
    senderName: text(value.senderName) ?? "",
    senderId: text(value.senderId) ?? "",
  };
  if (typeof value.createdAt === "number" && Number.isFinite(value.createdAt)) message.createdAt = value.createdAt;
  if (typeof value.expiresAt === "number" && Number.isFinite(value.expiresAt)) message.expiresAt = value.expiresAt;
  return message;
}

export interface InboxList {
  /** False when the service answered outside 2xx: the answer says nothing about the inbox. */
  ok: boolean;
  messages: InboxMessage[];
}

const inboxPath = (deviceId: string) => `/api/inbox/messages/${encodeURIComponent(deviceId)}`;

export async function listInbox(deviceId: string): Promise<InboxList> {
  const answer = await request(inboxPath(deviceId));
  if (answer.body === undefined) throw new CloudError("network", serverErrorText(answer), answer.status);
  const list = isObject(answer.body) && Array.isArray(answer.body.messages) ? answer.body.messages : [];
  const messages = list.map(readInboxMessage).filter((m): m is InboxMessage => m !== null);
  return { ok: answer.ok, messages };
}

/** Deletes one message; one the service no longer holds (404) counts as deleted. */
export async function removeInboxMessage(deviceId: string, msgId: string): Promise<void> {
  const answer = await request(`${inboxPath(deviceId)}/${encodeURIComponent(msgId)}`, { method: "DELETE" });
  if (answer.ok || answer.status === 404) return;
  throw new CloudError("refused", refusalText(answer.body, `The service refused the delete (${answer.status})`), answer.status);
}

/** Sent and forgotten: a message that stays comes back with the next list and is handled again. */
export function deleteInboxMessage(deviceId: string, msgId: string): Promise<void> {
  return removeInboxMessage(deviceId, msgId).catch(() => undefined);
}

export function inboxStreamUrl(deviceId: string): string {
  return `${cloudApiBase()}/api/inbox/stream/${encodeURIComponent(deviceId)}`;
}

// ---- pairing

const PAIR_CODE = /^\d{4}$/;

/** A fresh four-digit code for this device, or null when the service gave none. */
export async function generatePairCode(deviceId: string, deviceName: string): Promise<string | null> {
  const answer = await request("/api/pair/generate", { method: "POST", body: { device_id: deviceId, device_name: deviceName } });
  if (!answer.ok || !isObject(answer.body)) return null;
  const body = answer.body;
  const data = isObject(body.data) ? body.data : {};
  for (const candidate of [body.code, body.pair_code, data.code]) {
    const code = typeof candidate === "number" ? String(candidate).padStart(4, "0") : text(candidate);
    if (code && PAIR_CODE.test(code)) return code;
  }
  return null;
}

/** The device that generated a code. Anything but a 2xx answer naming a device is a failure. */
export async function verifyPairCode(code: string): Promise<PairedDevice> {
  const answer = await request("/api/pair/verify", { method: "POST", body: { code } });
  if (answer.status === 404 || answer.status === 410) throw new CloudError("refused", INVALID_PAIR_CODE_TEXT, answer.status);
  if (answer.body === undefined) throw new CloudError("network", serverErrorText(answer), answer.status);
  if (!answer.ok) throw new CloudError("refused", refusalText(answer.body, `Pairing failed (${answer.status})`), answer.status);
  const body = isObject(answer.body) ? answer.body : {};
  const deviceId = text(body.device_id);
  if (!deviceId) throw new CloudError("refused", "The service sent an incomplete pairing answer", answer.status);
  return { deviceId, deviceName: text(body.device_name) || "Unknown device" };
}
