import { outcomeOf, type Outcome } from "../outcome";
import { searchUsers } from "./client";
import { sendErrorText } from "./send";

// Contact invitations name an account in their text ("INVITE:<user>:<uid>"),
// and the sender writes its own `senderName` and `senderId`: none of it is
// proof. What is shown comes from the service's own record of the account,
// found by a search under this device's account, and only when that record
// names the same account id, user name and device as the invitation. Even
// then the user name leads: it is what the service vouches for, while the
// display name is whatever the account chose to call itself.

export type InviteStatus = "checking" | "verified" | "unverified" | "unknown";

export interface InviteCheck {
  /** "unknown": it could not be checked (signed out, or the service failed); it is checked again later. */
  status: Exclude<InviteStatus, "checking">;
  /** With "verified": the account as the service's record names it. */
  displayName?: string;
  username?: string;
}

export interface InviteClaim {
  username: string;
  senderUid: string;
  senderDeviceId: string;
}

export async function checkInvite(claim: InviteClaim, token: string | null): Promise<InviteCheck> {
  if (!token) return { status: "unknown" };
  if (!claim.username || !claim.senderUid || !claim.senderDeviceId) return { status: "unverified" };
  let users;
  try {
    users = await searchUsers(claim.username, token);
  } catch {
    return { status: "unknown" };
  }
  const record = users.find((u) => u.uid === claim.senderUid);
  if (!record || record.username !== claim.username || record.deviceId !== claim.senderDeviceId) return { status: "unverified" };
  return { status: "verified", displayName: record.displayName || record.username, username: record.username };
}

/** An invitation as the screens keep it: the claim and what the check found. */
export interface CheckedInvite extends InviteClaim {
  status: InviteStatus;
  /** With "verified": the account's display name and user name from the service's record. */
  displayName?: string;
  verifiedUsername?: string;
}

export function withCheck<T extends CheckedInvite>(invite: T, check: InviteCheck): T {
  return { ...invite, status: check.status, displayName: check.displayName, verifiedUsername: check.username };
}

export interface InviteLabel {
  verified: boolean;
  /** What leads the card. */
  name: string;
  line: string;
  /** The letter of its avatar. */
  initial: string;
}

/** The account as the service's record names it, when the check found the invitation true. */
function verifiedAccount(invite: CheckedInvite): { displayName: string; username: string } | null {
  if (invite.status !== "verified" || !invite.displayName || !invite.verifiedUsername) return null;
  return { displayName: invite.displayName, username: invite.verifiedUsername };
}

/** What an invitation card shows; the claimed user name only as a claim. */
export function inviteLabel(invite: CheckedInvite): InviteLabel {
  const account = verifiedAccount(invite);
  if (account) {
    return { verified: true, name: `@${account.username}`, line: chosenNameLine(account), initial: (account.username[0] ?? "?").toUpperCase() };
  }
  if (invite.status === "checking") return { verified: false, name: "Checking…", line: `@${invite.username} wants to connect`, initial: "?" };
  return { verified: false, name: "Unverified invitation", line: `Claims to be @${invite.username}`, initial: "?" };
}

function chosenNameLine(account: { displayName: string; username: string }): string {
  return account.displayName === account.username ? "Wants to connect" : `Wants to connect · their chosen name: ${account.displayName}`;
}

/** The name a contact made by accepting the invitation gets: the user name, which the service vouches for. */
export function inviteContactName(invite: CheckedInvite): string {
  return `@${verifiedAccount(invite)?.username ?? invite.username}`;
}

/** The notification for an invitation once it has been checked. */
export function inviteNotification(invite: CheckedInvite): { title: string; body: string } {
  const account = verifiedAccount(invite);
  if (account) {
    const chosen = account.displayName === account.username ? "" : `Their chosen name: ${account.displayName} — `;
    return {
      title: `@${account.username} wants to connect`,
      body: `${chosen}open QuillFerry to accept or decline`,
    };
  }
  return { title: "Unverified contact invite", body: `Someone claiming to be @${invite.username} sent you a contact invite — open QuillFerry to see it` };
}

/**
 * Sends the reply to an invitation. Nothing else of the answer happens before
 * the service took it; a failure comes back as the text the screen shows.
 */
export function sendInviteReply(reply: () => Promise<void>, accept: boolean): Promise<Outcome<void>> {
  return outcomeOf(reply, { describe: (error) => `Could not ${accept ? "accept" : "decline"} the invitation: ${sendErrorText(error)}` });
}
