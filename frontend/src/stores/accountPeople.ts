import { createStore } from "zustand/vanilla";
import * as cloud from "../lib/cloud/client";
import { getDeviceId } from "../lib/cloud/identity";
import { checkInvite, inviteContactName, inviteLabel, sendInviteReply, withCheck, type CheckedInvite } from "../lib/cloud/invites";
import { parseInvite } from "../lib/cloud/messages";
import { addContact, noteSentInvite } from "../lib/cloud/records";
import type { CloudUser } from "../lib/cloud/types";
import { withFailure } from "../lib/outcome";
import { useAccountStore } from "./account";

// The account's people: finding users to invite, and answering the invitations
// other users sent to this device. Each page visit makes its own stores.

/** How long typing rests before the service is asked. */
export const SEARCH_PAUSE_MS = 400;

export interface PeopleSearch {
  query: string;
  results: CloudUser[];
  searching: boolean;
  /** A search for the current query has answered. */
  searched: boolean;
  /** Invitations on their way, by user id. */
  sending: Record<string, boolean>;
  /** Invitations that failed, by user id (their button offers "Retry"). */
  failed: Record<string, boolean>;
}

export const NEW_PEOPLE_SEARCH: PeopleSearch = { query: "", results: [], searching: false, searched: false, sending: {}, failed: {} };

export type PeopleEvent =
  | { type: "typed"; text: string }
  | { type: "searchStarted" }
  /** The answer; without results the earlier ones stay. */
  | { type: "searchDone"; results?: CloudUser[] }
  | { type: "inviteStarted"; uid: string }
  | { type: "inviteDone"; uid: string; ok: boolean };

/** Whether a typed query is long enough to be searched for. */
export const searchable = (text: string) => text.trim().length >= 2;

export function peopleTransition(state: PeopleSearch, event: PeopleEvent): PeopleSearch {
  switch (event.type) {
    case "typed":
      return { ...state, query: event.text, searched: false, results: searchable(event.text) ? state.results : [] };
    case "searchStarted":
      return { ...state, searching: true };
    case "searchDone":
      return { ...state, searching: false, searched: true, results: event.results ?? state.results };
    case "inviteStarted":
      return { ...state, sending: { ...state.sending, [event.uid]: true }, failed: { ...state.failed, [event.uid]: false } };
    case "inviteDone":
      return { ...state, sending: { ...state.sending, [event.uid]: false }, failed: event.ok ? state.failed : { ...state.failed, [event.uid]: true } };
  }
}

export interface PeopleSearchState extends PeopleSearch {
  /** Takes the typed text; the service is asked once typing rests. */
  type(text: string): void;
  /** Invites a user: a message to their device, then the service's record of it. */
  invite(target: CloudUser): Promise<void>;
  dispose(): void;
}

export function createPeopleSearchStore() {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return createStore<PeopleSearchState>()((set) => {
    const apply = (event: PeopleEvent) => set((state) => peopleTransition(state, event));
    return {
      ...NEW_PEOPLE_SEARCH,
      type(text) {
        apply({ type: "typed", text });
        clearTimeout(timer);
        if (!searchable(text)) return;
        timer = setTimeout(async () => {
          const token = useAccountStore.getState().token;
          if (!token) return;
          apply({ type: "searchStarted" });
          let results: CloudUser[] | undefined;
          try {
            results = await cloud.searchUsers(text.trim(), token);
          } catch {
            // Earlier results stay.
          }
          apply({ type: "searchDone", results });
        }, SEARCH_PAUSE_MS);
      },
      async invite(target) {
        const { user, token } = useAccountStore.getState();
        if (!user || !token) return;
        apply({ type: "inviteStarted", uid: target.uid });
        try {
          if (!target.deviceId) throw new Error("no device");
          const myId = await getDeviceId();
          const msgId = await cloud.sendContactInvite(target.deviceId, user.displayName, myId, user.username, user.uid);
          noteSentInvite(target.deviceId, msgId, target.displayName || target.username);
          await cloud.recordInvite(token, target.uid);
          const account = useAccountStore.getState();
          const now = account.user ?? user;
          account.setUser({ ...now, sentInvites: [...(now.sentInvites ?? []), target.uid] });
          apply({ type: "inviteDone", uid: target.uid, ok: true });
        } catch {
          apply({ type: "inviteDone", uid: target.uid, ok: false });
        }
      },
      dispose() {
        clearTimeout(timer);
      },
    };
  });
}

/** An invitation in this device's inbox, with the service's word on its sender. */
export interface ReceivedInvite extends CheckedInvite {
  msgId: string;
  senderName: string;
  senderDeviceId: string;
  username: string;
  senderUid: string;
}

export interface ReceivedInvitesState {
  invites: ReceivedInvite[];
  loading: boolean;
  deviceId: string | null;
  /** Why answering an invitation failed, by its message id (its row stays, to be answered again). */
  failed: Readonly<Record<string, string>>;
  /** Lists the invitations of this device's inbox, then has the service check each. */
  load(): Promise<void>;
  /** Replies; once the service took the reply, an accepted sender becomes a contact and the invitation goes. */
  answer(invite: ReceivedInvite, accept: boolean): Promise<void>;
  dispose(): void;
}

export function createReceivedInvitesStore() {
  // Answers that arrive after the screen went (or reloaded) are dropped.
  let generation = 0;
  return createStore<ReceivedInvitesState>()((set, get) => {
    const updater = () => {
      const started = generation;
      return (patch: Partial<ReceivedInvitesState> | ((state: ReceivedInvitesState) => Partial<ReceivedInvitesState>)) => {
        if (started === generation) set(patch);
      };
    };
    return {
      invites: [],
      loading: true,
      deviceId: null,
      failed: {},
      async load() {
        const update = updater();
        try {
          const id = await getDeviceId();
          update({ deviceId: id });
          const list = await cloud.listInbox(id);
          const found: ReceivedInvite[] = [];
          for (const m of list.messages) {
            const invite = parseInvite(m.token);
            if (invite) found.push({ msgId: m.id, senderName: m.senderName, senderDeviceId: m.senderId, username: invite.username, senderUid: invite.uid, status: "checking" });
          }
          update({ invites: found, loading: false });
          // What is shown comes from the service's record of each account, not from the message.
          const checked = await Promise.all(found.map(async (i) => withCheck(i, await checkInvite(i, useAccountStore.getState().token))));
          update((state) => ({ invites: state.invites.map((i) => checked.find((c) => c.msgId === i.msgId) ?? i) }));
        } catch {
          // The empty state shows.
        } finally {
          update({ loading: false });
        }
      },
      async answer(invite, accept) {
        const { deviceId } = get();
        if (!deviceId) return;
        const update = updater();
        const { user, token } = useAccountStore.getState();
        const failed = (text: string | null) => (state: ReceivedInvitesState) => ({ failed: withFailure(state.failed, invite.msgId, text) });
        update(failed(null));
        const replied = await sendInviteReply(() => cloud.replyToInvite(invite.senderDeviceId, user?.displayName || "Unknown", deviceId, invite.msgId, accept), accept);
        if (!replied.ok) {
          console.error("Failed to answer the invitation:", replied.error);
          update(failed(replied.error));
          return;
        }
        if (accept) addContact(invite.senderDeviceId, inviteContactName(invite), { origin: inviteLabel(invite).verified ? "invite" : "message" });
        if (invite.senderUid && token) cloud.removeInviteFromSender(token, invite.senderUid).catch(() => {});
        // Answered: a delete that fails leaves the message to the service's expiry.
        await cloud.deleteInboxMessage(deviceId, invite.msgId);
        update((state) => ({ invites: state.invites.filter((i) => i.msgId !== invite.msgId) }));
      },
      dispose() {
        generation += 1;
      },
    };
  });
}
