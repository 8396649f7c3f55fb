// The grammar of inbox message texts. Matching is by prefix and case-sensitive.
//
//   "blob..."                 a transfer ticket (possibly locked with "::pw:")
//   "screen:..."              a screen-share ticket of another client
//   "PWDHINT:<msgId>:<b64>"   the sealed password of the ticket message <msgId>
//   "__PAIR__:<share>:<key>"  pairing by code: the device that entered the code (pairing.ts)
//   "__PAIR_ACK__:..."        ... the code's owner answers
//   "__PAIR_CONFIRM__:<tag>"  ... the device that entered it confirms
//   "INVITE:<user>:<uid>"     a contact invitation from an account
//   "INVITE_ACCEPT:<msgId>"   the invitation <msgId> was accepted
//   "INVITE_DECLINE:<msgId>"  ... declined
//   "REQUEST:", "DENY:", "CANCEL:"  control messages of other clients
//   anything else             treated as a ticket

export type MessageKind =
  | "ticket"
  | "screen"
  | "hint"
  | "pair"
  | "pair-ack"
  | "pair-confirm"
  | "invite"
  | "invite-accept"
  | "invite-decline"
  | "control"
  | "other";

const PAIR_NOTE = "__PAIR__";
const PAIR_KEY_PREFIX = "__PAIR__:";
const PAIR_ACK_PREFIX = "__PAIR_ACK__:";
const PAIR_CONFIRM_PREFIX = "__PAIR_CONFIRM__:";
export const HINT_PREFIX = "PWDHINT:";
const INVITE_PREFIX = "INVITE:";
const ACCEPT_PREFIX = "INVITE_ACCEPT:";
const DECLINE_PREFIX = "INVITE_DECLINE:";
const CONTROL_PREFIXES = ["REQUEST:", "DENY:", "CANCEL:"];

export function messageKind(token: string): MessageKind {
  if (token === PAIR_NOTE || token.startsWith(PAIR_KEY_PREFIX)) return "pair";
  if (token.startsWith(PAIR_ACK_PREFIX)) return "pair-ack";
  if (token.startsWith(PAIR_CONFIRM_PREFIX)) return "pair-confirm";
  if (token.startsWith(HINT_PREFIX)) return "hint";
  if (token.startsWith(INVITE_PREFIX)) return "invite";
  if (token.startsWith(ACCEPT_PREFIX)) return "invite-accept";
  if (token.startsWith(DECLINE_PREFIX)) return "invite-decline";
  if (CONTROL_PREFIXES.some((prefix) => token.startsWith(prefix))) return "control";
  if (token.startsWith("blob")) return "ticket";
  if (token.startsWith("screen:")) return "screen";
  return "other";
}

/** Listed (kept as a ticket-like message): not a pairing note, not control, not an invitation of any kind. */
export function isListable(token: string): boolean {
  const kind = messageKind(token);
  return kind !== "pair" && kind !== "pair-ack" && kind !== "pair-confirm" && kind !== "control" && !token.startsWith("INVITE");
}

export interface ParsedInvite {
  username: string;
  /** The inviting account's id; "" when the text names none. */
  uid: string;
}

export function parseInvite(token: string): ParsedInvite | null {
  if (!token.startsWith(INVITE_PREFIX)) return null;
  const fields = token.slice(INVITE_PREFIX.length).split(":");
  return { username: (fields[0] ?? "").trim(), uid: (fields[1] ?? "").trim() };
}

export function inviteToken(username: string, uid: string): string {
  return `${INVITE_PREFIX}${username}:${uid}`;
}

/** The invitation message id an accept or decline names. */
export function parseInviteReply(token: string): { accept: boolean; msgId: string } | null {
  const accept = token.startsWith(ACCEPT_PREFIX);
  if (!accept && !token.startsWith(DECLINE_PREFIX)) return null;
  const rest = token.slice(accept ? ACCEPT_PREFIX.length : DECLINE_PREFIX.length);
  return { accept, msgId: rest.split(":")[0] ?? "" };
}

export interface ParsedHint {
  ticketMsgId: string;
  encryptedB64: string;
}

export function parsePasswordHint(token: string): ParsedHint | null {
  if (!token.startsWith(HINT_PREFIX)) return null;
  const rest = token.slice(HINT_PREFIX.length);
  const colon = rest.indexOf(":");
  if (colon < 0) return null;
  return { ticketMsgId: rest.slice(0, colon), encryptedB64: rest.slice(colon + 1) };
}

export function buildPasswordHintToken(ticketMsgId: string, encryptedB64: string): string {
  return `${HINT_PREFIX}${ticketMsgId}:${encryptedB64}`;
}

/** The ticket text before "::pw:", the whole text when there is none. */
export function bareTicket(token: string): string {
  const at = token.indexOf("::pw:");
  return at < 0 ? token : token.slice(0, at);
}
