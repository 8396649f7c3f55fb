import { createStore } from "zustand/vanilla";
import { deleteInboxMessage, removeInboxMessage, replyToInvite } from "../lib/cloud/client";
import type { PendingInvite } from "../lib/cloud/inbox";
import { inviteContactName, inviteLabel, sendInviteReply } from "../lib/cloud/invites";
import { sendErrorText } from "../lib/cloud/send";
import { outcomeOf, withFailure } from "../lib/outcome";
import { addContact, deleteSentTicket, loadIdTimes, noteIds, removeContact, renameContact, SEEN_IDS_KEY, type InboxContact } from "../lib/cloud/records";
import type { InboxMessage } from "../lib/cloud/types";

// The inbox screen: which conversation is open, which messages were seen, the
// contact being renamed, the dialogs that are open, and the calls to the cloud
// service that answering an invitation or deleting a message makes. The list
// of messages itself is the inbox session's.

export interface InboxView {
  /** The conversation picked; none picked shows the first contact's. */
  chosen: string | null;
  /** Ids of messages seen in an earlier visit of a conversation. */
  seen: ReadonlySet<string>;
  adding: boolean;
  avatarFor: InboxContact | null;
  /** The contact being renamed and the name typed so far. */
  renaming: { deviceId: string; name: string } | null;
  /** Why deleting a message, or answering an invitation, failed; by message id. */
  failed: Readonly<Record<string, string>>;
}

export const NEW_INBOX_VIEW: InboxView = { chosen: null, seen: new Set(), adding: false, avatarFor: null, renaming: null, failed: {} };

export type InboxEvent =
  /** A conversation is opened (or none); `seen` is what the record holds now. */
  | { type: "select"; deviceId: string | null; seen: ReadonlySet<string> }
  | { type: "openAddContact" }
  | { type: "closeAddContact" }
  | { type: "openAvatar"; contact: InboxContact }
  | { type: "closeAvatar" }
  | { type: "startRename"; contact: InboxContact }
  | { type: "typeName"; name: string }
  | { type: "endRename" }
  /** A delete or an answer about a message starts (no text) or failed (its text). */
  | { type: "failed"; msgId: string; text: string | null };

export function inboxTransition(view: InboxView, event: InboxEvent): InboxView {
  switch (event.type) {
    case "select":
      return { ...view, chosen: event.deviceId, seen: event.seen };
    case "openAddContact":
      return { ...view, adding: true };
    case "closeAddContact":
      return { ...view, adding: false };
    case "openAvatar":
      return { ...view, avatarFor: event.contact };
    case "closeAvatar":
      return { ...view, avatarFor: null };
    case "startRename":
      return { ...view, renaming: { deviceId: event.contact.deviceId, name: event.contact.deviceName } };
    case "typeName":
      return view.renaming ? { ...view, renaming: { ...view.renaming, name: event.name } } : view;
    case "endRename":
      return { ...view, renaming: null };
    case "failed":
      return { ...view, failed: withFailure(view.failed, event.msgId, event.text) };
  }
}

/** The conversation shown: the one picked, else the first contact's. */
export const selectedContact = (view: Pick<InboxView, "chosen">, contacts: readonly InboxContact[]): string | null =>
  view.chosen ?? contacts[0]?.deviceId ?? null;

/** Messages of a contact not seen yet; the open conversation's count as seen. */
export function unreadCount(view: Pick<InboxView, "seen">, selected: string | null, contact: InboxContact, messages: readonly InboxMessage[]): number {
  if (contact.deviceId === selected) return 0;
  return messages.filter((m) => m.senderId === contact.deviceId && !view.seen.has(m.id)).length;
}

/** This device as the inbox knows it, and the session holding the listed messages. */
export interface InboxOwner {
  deviceId: string;
  myName: string;
  session: { removeInvite(msgId: string): void; removeMessage(msgId: string): void };
}

export interface InboxState extends InboxView {
  dispatch(event: InboxEvent): void;
  select(deviceId: string | null): void;
  /** Marks these messages seen (those of the open conversation). */
  noteSeen(ids: string[]): void;
  contactAdded(contact: InboxContact): void;
  deleteContact(contact: InboxContact, selected: string | null): void;
  /** Keeps the typed name, unless it is blank, and ends the renaming. */
  saveRename(contact: InboxContact): void;
  /** Answers an invitation; only once the service took the answer is it removed (and, accepted, its sender a contact). */
  answerInvite(owner: InboxOwner, invite: PendingInvite, accept: boolean): Promise<void>;
  /** Deletes a received message on the service; it leaves the list only once that succeeded. */
  deleteReceived(owner: InboxOwner, message: InboxMessage): Promise<void>;
  deleteSent(id: string): void;
}

const seenIds = (): ReadonlySet<string> => new Set(loadIdTimes(SEEN_IDS_KEY).keys());

/** The inbox screen's state for one visit; what was seen is read from the record. */
export function createInboxStore() {
  return createStore<InboxState>()((set, get) => {
    const apply = (event: InboxEvent) => set((state) => inboxTransition(state, event));
    return {
      ...NEW_INBOX_VIEW,
      seen: seenIds(),
      dispatch: apply,
      select: (deviceId) => apply({ type: "select", deviceId, seen: seenIds() }),
      noteSeen(ids) {
        if (ids.length > 0) noteIds(SEEN_IDS_KEY, ids);
      },
      contactAdded(contact) {
        get().select(contact.deviceId);
        apply({ type: "closeAddContact" });
      },
      deleteContact(contact, selected) {
        removeContact(contact.deviceId);
        if (selected === contact.deviceId) get().select(null);
      },
      saveRename(contact) {
        const name = get().renaming?.name ?? "";
        if (name.trim()) renameContact(contact.deviceId, name);
        apply({ type: "endRename" });
      },
      async answerInvite({ deviceId, myName, session }, invite, accept) {
        apply({ type: "failed", msgId: invite.msgId, text: null });
        const replied = await sendInviteReply(() => replyToInvite(invite.senderDeviceId, myName, deviceId, invite.msgId, accept), accept);
        if (!replied.ok) {
          apply({ type: "failed", msgId: invite.msgId, text: replied.error });
          return;
        }
        // The name is the service's record's; an invitation it does not confirm makes an unverified contact.
        if (accept) addContact(invite.senderDeviceId, inviteContactName(invite), { origin: inviteLabel(invite).verified ? "invite" : "message" });
        await deleteInboxMessage(deviceId, invite.msgId);
        session.removeInvite(invite.msgId);
      },
      async deleteReceived({ deviceId, session }, message) {
        apply({ type: "failed", msgId: message.id, text: null });
        const deleted = await outcomeOf(() => removeInboxMessage(deviceId, message.id), {
          describe: (error) => `Could not delete this message: ${sendErrorText(error)}`,
        });
        if (deleted.ok) session.removeMessage(message.id);
        else apply({ type: "failed", msgId: message.id, text: deleted.error });
      },
      deleteSent: (id) => deleteSentTicket(id),
    };
  });
}
