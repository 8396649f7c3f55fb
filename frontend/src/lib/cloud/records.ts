// What the interface keeps about the inbox in the webview's local storage,
// shared by every window. Every change re-reads the stored value just before it
// writes, so two windows (or two screens) never overwrite each other's additions.

export const CONTACTS_KEY = "quill_contacts";
export const DELETED_CONTACTS_KEY = "quill_deleted_contacts";
export const SENT_TICKETS_KEY = "quill_sent_tickets";
export const SEEN_IDS_KEY = "quill_seen_ids";
export const AUTO_RECEIVED_KEY = "quill_auto_received_ids";
export const SENT_INVITES_KEY = "quill_sent_invites";
export const PEER_KEYS_KEY = "quill_peer_keys";

/** Messages expire on the service after 30 minutes; what is about them is kept twice that. */
export const MESSAGE_LIFETIME_MS = 30 * 60_000;
const ID_MEMORY_MS = 2 * MESSAGE_LIFETIME_MS;
const SENT_TICKETS_KEPT = 200;
/** Contacts added because a device sent something stop here; pairing and invitations may go to MAX_CONTACTS. */
export const MAX_CONTACTS_FROM_MESSAGES = 100;
export const MAX_CONTACTS = 200;
const SENT_INVITE_MS = 24 * 60 * 60_000;

/** How a contact came: "pairing" and "invite" are devices the user chose; "message" ones only wrote. */
export type ContactOrigin = "pairing" | "invite" | "message";

export interface InboxContact {
  deviceId: string;
  deviceName: string;
  origin?: ContactOrigin;
}

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

/** Raised in this window after a record is written (other windows get the storage event). */
export const RECORDS_CHANGED = "quill:records-changed";

function writeJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.error(`Failed to store "${key}":`, error);
  }
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(RECORDS_CHANGED, { detail: key }));
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// ---- contacts

function readContact(value: unknown): InboxContact | null {
  if (!isObject(value) || typeof value.deviceId !== "string" || !value.deviceId) return null;
  const contact: InboxContact = { deviceId: value.deviceId, deviceName: typeof value.deviceName === "string" ? value.deviceName : "" };
  if (value.origin === "pairing" || value.origin === "invite" || value.origin === "message") contact.origin = value.origin;
  return contact;
}

export function loadContacts(): InboxContact[] {
  const stored = readJson(CONTACTS_KEY);
  if (!Array.isArray(stored)) return [];
  const seen = new Set<string>();
  const out: InboxContact[] = [];
  for (const item of stored) {
    const contact = readContact(item);
    if (contact && !seen.has(contact.deviceId)) {
      seen.add(contact.deviceId);
      out.push(contact);
    }
  }
  return out;
}

export function saveContacts(list: InboxContact[]): void {
  writeJson(CONTACTS_KEY, list);
}

/** Changes the stored list as it is now; returns the list written. */
export function updateContacts(change: (list: InboxContact[]) => InboxContact[]): InboxContact[] {
  const next = change(loadContacts());
  saveContacts(next);
  return next;
}

/** True for a device the user chose (paired with, or exchanged invitations with). */
export const isTrustedContact = (contact: InboxContact | undefined) =>
  contact !== undefined && (contact.origin === "pairing" || contact.origin === "invite");

export interface AddContactOptions {
  origin: ContactOrigin;
  /** Add it even when the user deleted it before (a new pairing does). */
  overrideDeleted?: boolean;
}

/**
 * Adds a device unless it is there already; a device the user chose upgrades a
 * contact that only wrote. Returns false when it was not added.
 */
export function addContact(deviceId: string, deviceName: string, options: AddContactOptions): boolean {
  if (!deviceId) return false;
  if (!options.overrideDeleted && loadDeletedContacts().has(deviceId)) return false;
  let added = false;
  updateContacts((list) => {
    const existing = list.find((c) => c.deviceId === deviceId);
    if (existing) {
      if (options.origin !== "message" && !isTrustedContact(existing)) {
        added = true;
        return list.map((c) => (c.deviceId === deviceId ? { ...c, origin: options.origin } : c));
      }
      return list;
    }
    const cap = options.origin === "message" ? MAX_CONTACTS_FROM_MESSAGES : MAX_CONTACTS;
    if (list.length >= cap) return list;
    added = true;
    return [...list, { deviceId, deviceName: deviceName.trim() || "Unknown device", origin: options.origin }];
  });
  if (added && options.overrideDeleted) forgetDeletion(deviceId);
  return added;
}

export function renameContact(deviceId: string, name: string): void {
  const trimmed = name.trim();
  if (!trimmed) return;
  updateContacts((list) => list.map((c) => (c.deviceId === deviceId ? { ...c, deviceName: trimmed } : c)));
}

/** Removes a contact with the hint key pairing gave for it: pairing with it again starts afresh. */
export function removeContact(deviceId: string): void {
  markContactDeleted(deviceId);
  updateContacts((list) => list.filter((c) => c.deviceId !== deviceId));
  forgetPeerHintKey(deviceId);
}

/**
 * The name to show: the contact's own, followed by the start of its device id
 * when another contact has the same name, so a second "Alice" cannot pass as the first.
 */
export function contactLabel(contact: InboxContact, all: InboxContact[]): string {
  const name = contact.deviceName || "Unknown device";
  const clash = all.some((c) => c.deviceId !== contact.deviceId && c.deviceName.trim().toLowerCase() === name.trim().toLowerCase());
  return clash ? `${name} (${contact.deviceId.slice(0, 6)})` : name;
}

// ---- deleted contacts

export function loadDeletedContacts(): Set<string> {
  const stored = readJson(DELETED_CONTACTS_KEY);
  return new Set(Array.isArray(stored) ? stored.filter((id): id is string => typeof id === "string") : []);
}

export function markContactDeleted(deviceId: string): void {
  const set = loadDeletedContacts();
  set.add(deviceId);
  writeJson(DELETED_CONTACTS_KEY, [...set]);
}

function forgetDeletion(deviceId: string): void {
  const set = loadDeletedContacts();
  if (set.delete(deviceId)) writeJson(DELETED_CONTACTS_KEY, [...set]);
}

// ---- sent tickets

export interface SentTicket {
  id: string;
  toDeviceId: string;
  toDeviceName: string;
  token: string;
  createdAt: number;
}

/** Passwords of sent tickets: in this window's memory only, by record id. */
const sentPasswords = new Map<string, string>();

export function sentTicketPassword(id: string): string | undefined {
  return sentPasswords.get(id);
}

function readSentTicket(value: unknown): (SentTicket & { password?: unknown }) | null {
  if (!isObject(value)) return null;
  const { id, toDeviceId, toDeviceName, token, createdAt } = value;
  if (typeof id !== "string" || typeof toDeviceId !== "string" || typeof token !== "string" || typeof createdAt !== "number") return null;
  return { id, toDeviceId, toDeviceName: typeof toDeviceName === "string" ? toDeviceName : "", token, createdAt, password: value.password };
}

/** The records younger than 30 minutes; older (or future) ones are dropped from storage too. */
export function loadSentTickets(now = Date.now()): SentTicket[] {
  const stored = readJson(SENT_TICKETS_KEY);
  const all = Array.isArray(stored) ? stored : [];
  const kept: SentTicket[] = [];
  let changed = false;
  for (const item of all) {
    const record = readSentTicket(item);
    if (!record) {
      changed = true;
      continue;
    }
    const age = now - record.createdAt;
    if (age < 0 || age >= MESSAGE_LIFETIME_MS) {
      changed = true;
      continue;
    }
    const { password, ...clean } = record;
    if (password !== undefined) {
      // Written by an older version: the password moves to memory and out of storage.
      if (typeof password === "string" && password) sentPasswords.set(record.id, password);
      changed = true;
    }
    kept.push(clean);
  }
  if (changed) writeJson(SENT_TICKETS_KEY, kept);
  return kept;
}

let lastSentId = 0;

export function recordSentTicket(toDeviceId: string, toDeviceName: string, token: string, password?: string): SentTicket {
  const now = Date.now();
  // Two sends in one millisecond must not share a record id.
  lastSentId = Math.max(now, lastSentId + 1);
  const record: SentTicket = { id: `sent-${lastSentId}`, toDeviceId, toDeviceName, token, createdAt: now };
  if (password) sentPasswords.set(record.id, password);
  const list = [...loadSentTickets(now), record];
  writeJson(SENT_TICKETS_KEY, list.slice(-SENT_TICKETS_KEPT));
  return record;
}

export function deleteSentTicket(id: string): SentTicket[] {
  const list = loadSentTickets().filter((t) => t.id !== id);
  writeJson(SENT_TICKETS_KEY, list);
  sentPasswords.delete(id);
  return list;
}

// ---- message ids remembered for a while (seen, auto-received)

/** Ids with the time they were noted; entries older than twice a message's lifetime are dropped. */
export function loadIdTimes(key: string, now = Date.now()): Map<string, number> {
  const stored = readJson(key);
  const out = new Map<string, number>();
  if (!Array.isArray(stored)) return out;
  for (const item of stored) {
    // A bare id comes from an older version, which kept no time: it counts as noted now.
    if (typeof item === "string") out.set(item, now);
    else if (Array.isArray(item) && typeof item[0] === "string" && typeof item[1] === "number") out.set(item[0], item[1]);
  }
  for (const [id, at] of out) if (now - at > ID_MEMORY_MS || at > now + ID_MEMORY_MS) out.delete(id);
  return out;
}

export function saveIdTimes(key: string, ids: Map<string, number>): void {
  writeJson(key, [...ids]);
}

/** Adds ids to a stored set (re-read first); returns the set as written. */
export function noteIds(key: string, ids: string[], now = Date.now()): Map<string, number> {
  const stored = loadIdTimes(key, now);
  for (const id of ids) if (!stored.has(id)) stored.set(id, now);
  saveIdTimes(key, stored);
  return stored;
}

// ---- invitations this device sent

interface Expiring {
  deviceId: string;
  at: number;
  msgId?: string;
  /** The invited account's name as the service's record gave it. */
  name?: string;
}

function loadExpiring(key: string, lifetime: number, now: number): Expiring[] {
  const stored = readJson(key);
  if (!Array.isArray(stored)) return [];
  return stored.filter(
    (e): e is Expiring => isObject(e) && typeof e.deviceId === "string" && typeof e.at === "number" && now - e.at < lifetime && e.at <= now,
  );
}

export function noteSentInvite(deviceId: string, msgId: string | undefined, name?: string, now = Date.now()): void {
  const list = loadExpiring(SENT_INVITES_KEY, SENT_INVITE_MS, now);
  const entry: Expiring = { deviceId, at: now };
  if (msgId) entry.msgId = msgId;
  if (name) entry.name = name;
  writeJson(SENT_INVITES_KEY, [...list, entry]);
}

/**
 * The invitation this device sent to that device (with that message, when the
 * service told its id), or null when it sent none.
 */
export function invitedDevice(deviceId: string, msgId: string, now = Date.now()): { name?: string } | null {
  const found = loadExpiring(SENT_INVITES_KEY, SENT_INVITE_MS, now).find(
    (e) => e.deviceId === deviceId && (e.msgId === undefined || e.msgId === msgId),
  );
  return found ? { name: typeof found.name === "string" ? found.name : undefined } : null;
}

// ---- peers' hint keys (public; learnt only from a pairing whose confirmation checked)

function loadPeerKeys(): Record<string, string> {
  const stored = readJson(PEER_KEYS_KEY);
  if (!isObject(stored)) return {};
  return Object.fromEntries(Object.entries(stored).filter(([, v]) => typeof v === "string")) as Record<string, string>;
}

export function peerHintKey(deviceId: string): string | undefined {
  return loadPeerKeys()[deviceId];
}

export function setPeerHintKey(deviceId: string, keyText: string): void {
  writeJson(PEER_KEYS_KEY, { ...loadPeerKeys(), [deviceId]: keyText });
}

function forgetPeerHintKey(deviceId: string): void {
  const keys = loadPeerKeys();
  if (!(deviceId in keys)) return;
  writeJson(PEER_KEYS_KEY, Object.fromEntries(Object.entries(keys).filter(([id]) => id !== deviceId)));
}

/**
 * The contact (or the device whose key pairing gave) that a pairing with this
 * device would touch; null when there is none. A pairing never replaces a
 * known device's key: the user removes the contact first.
 */
export function knownPairingPartner(deviceId: string): { name: string } | null {
  const contacts = loadContacts();
  const contact = contacts.find((c) => c.deviceId === deviceId);
  if (contact) return { name: contactLabel(contact, contacts) };
  return peerHintKey(deviceId) !== undefined ? { name: `Device ${deviceId.slice(0, 8)}` } : null;
}
