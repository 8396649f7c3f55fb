import { describe, expect, it } from "vitest";
import type { InboxContact } from "../lib/cloud/records";
import type { InboxMessage } from "../lib/cloud/types";
import { inboxTransition, NEW_INBOX_VIEW, selectedContact, unreadCount, type InboxEvent, type InboxView } from "./inbox";

const bob: InboxContact = { deviceId: "dev-b", deviceName: "Bob", origin: "pairing" };
const carol: InboxContact = { deviceId: "dev-c", deviceName: "Carol", origin: "invite" };
const view = (patch: Partial<InboxView> = {}): InboxView => ({ ...NEW_INBOX_VIEW, ...patch });

describe("inbox screen transitions", () => {
  it.each<[string, InboxView, InboxEvent, Partial<InboxView>]>([
    ["opening a conversation takes the seen ids of the record", view({ seen: new Set(["m1"]) }), { type: "select", deviceId: "dev-b", seen: new Set(["m1", "m2"]) }, { chosen: "dev-b", seen: new Set(["m1", "m2"]) }],
    ["none picked", view({ chosen: "dev-b" }), { type: "select", deviceId: null, seen: new Set() }, { chosen: null, seen: new Set() }],
    ["the add dialog opens", view(), { type: "openAddContact" }, { adding: true }],
    ["and closes", view({ adding: true }), { type: "closeAddContact" }, { adding: false }],
    ["the avatar picker opens for a contact", view(), { type: "openAvatar", contact: bob }, { avatarFor: bob }],
    ["and closes", view({ avatarFor: bob }), { type: "closeAvatar" }, { avatarFor: null }],
    ["renaming starts from the contact's own name", view(), { type: "startRename", contact: carol }, { renaming: { deviceId: "dev-c", name: "Carol" } }],
    ["renaming another contact starts over", view({ renaming: { deviceId: "dev-c", name: "Caro" } }), { type: "startRename", contact: bob }, { renaming: { deviceId: "dev-b", name: "Bob" } }],
    ["the name is kept as typed", view({ renaming: { deviceId: "dev-c", name: "Carol" } }), { type: "typeName", name: " Carol W " }, { renaming: { deviceId: "dev-c", name: " Carol W " } }],
    ["typing with no renaming open changes nothing", view(), { type: "typeName", name: "x" }, {}],
    ["renaming ends", view({ renaming: { deviceId: "dev-c", name: "x" } }), { type: "endRename" }, { renaming: null }],
  ])("%s", (_name, before, event, after) => {
    expect(inboxTransition(before, event)).toEqual({ ...before, ...after });
  });
});

describe("what the screen derives", () => {
  const message = (id: string, senderId: string): InboxMessage => ({ id, senderId, senderName: senderId, token: "blobT", createdAt: 1 });
  const messages = [message("m1", "dev-b"), message("m2", "dev-b"), message("m3", "dev-c")];

  it.each([
    ["the picked conversation", "dev-c", [bob, carol], "dev-c"],
    ["else the first contact's", null, [bob, carol], "dev-b"],
    ["else none", null, [], null],
  ] as const)("opens %s", (_name, chosen, contacts, shown) => {
    expect(selectedContact({ chosen }, contacts)).toBe(shown);
  });

  it.each([
    ["counts a contact's messages not seen", new Set(["m1"]), "dev-c", bob, 1],
    ["counts none in the open conversation", new Set<string>(), "dev-b", bob, 0],
    ["counts only the contact's own", new Set<string>(), null, carol, 1],
  ] as const)("%s", (_name, seen, selected, contact, count) => {
    expect(unreadCount({ seen }, selected, contact, messages)).toBe(count);
  });
});
