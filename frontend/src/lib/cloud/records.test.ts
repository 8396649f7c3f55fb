import { describe, expect, it } from "vitest";
import {
  addContact,
  AUTO_RECEIVED_KEY,
  contactLabel,
  CONTACTS_KEY,
  loadContacts,
  loadIdTimes,
  loadSentTickets,
  MAX_CONTACTS_FROM_MESSAGES,
  MESSAGE_LIFETIME_MS,
  noteIds,
  recordSentTicket,
  removeContact,
  SENT_TICKETS_KEY,
  sentTicketPassword,
} from "./records";

describe("contacts", () => {
  it("adds each device once, keeps deleted devices out unless paired again, and upgrades to trusted", () => {
    expect(addContact("d1", "Alice", { origin: "message" })).toBe(true);
    expect(addContact("d1", "Mallory", { origin: "message" })).toBe(false);
    expect(addContact("d1", "Alice", { origin: "pairing" })).toBe(true);
    expect(loadContacts()).toEqual([{ deviceId: "d1", deviceName: "Alice", origin: "pairing" }]);

    removeContact("d1");
    expect(addContact("d1", "Alice", { origin: "message" })).toBe(false);
    expect(addContact("d1", "Alice", { origin: "invite" })).toBe(false);
    expect(addContact("d1", "Alice", { origin: "pairing", overrideDeleted: true })).toBe(true);
    expect(addContact("", "Nobody", { origin: "message" })).toBe(false);
  });

  it("re-reads the stored list before each change, so writers never lose each other's contacts", () => {
    addContact("d1", "A", { origin: "message" });
    // Another window adds one behind this window's back.
    localStorage.setItem(CONTACTS_KEY, JSON.stringify([...loadContacts(), { deviceId: "d2", deviceName: "B" }]));
    addContact("d3", "C", { origin: "pairing" });
    expect(loadContacts().map((c) => c.deviceId)).toEqual(["d1", "d2", "d3"]);
  });

  it("stops adding writers at the cap but still takes a pairing", () => {
    for (let i = 0; i < MAX_CONTACTS_FROM_MESSAGES; i++) addContact(`m${i}`, `M${i}`, { origin: "message" });
    expect(addContact("late", "Late", { origin: "message" })).toBe(false);
    expect(addContact("paired", "P", { origin: "pairing" })).toBe(true);
  });

  it("tells same-named contacts apart by device id", () => {
    const all = [
      { deviceId: "aaaaaa11", deviceName: "Alice" },
      { deviceId: "bbbbbb22", deviceName: "alice " },
      { deviceId: "cccccc33", deviceName: "Carol" },
    ];
    expect(all.map((c) => contactLabel(c, all))).toEqual(["Alice (aaaaaa)", "alice  (bbbbbb)", "Carol"]);
  });

  it("reads a corrupt or hostile list as what it can use", () => {
    localStorage.setItem(CONTACTS_KEY, JSON.stringify([{ deviceId: 5 }, "x", { deviceId: "d", deviceName: 3 }, { deviceId: "d" }]));
    expect(loadContacts()).toEqual([{ deviceId: "d", deviceName: "" }]);
    localStorage.setItem(CONTACTS_KEY, "{not json");
    expect(loadContacts()).toEqual([]);
  });
});

describe("sent tickets", () => {
  it("keep passwords in memory only, also moving those an older version stored", () => {
    const record = recordSentTicket("d1", "Bob", "blob::pw:v1.x", "secret");
    expect(localStorage.getItem(SENT_TICKETS_KEY)).not.toContain("secret");
    expect(sentTicketPassword(record.id)).toBe("secret");

    const old = { id: "sent-1", toDeviceId: "d", toDeviceName: "B", token: "blob", createdAt: Date.now(), password: "legacy" };
    localStorage.setItem(SENT_TICKETS_KEY, JSON.stringify([old]));
    expect(loadSentTickets()).toEqual([{ id: "sent-1", toDeviceId: "d", toDeviceName: "B", token: "blob", createdAt: old.createdAt }]);
    expect(localStorage.getItem(SENT_TICKETS_KEY)).not.toContain("legacy");
    expect(sentTicketPassword("sent-1")).toBe("legacy");
  });

  it("drop records older than 30 minutes or from the future, and keep the newest 200", () => {
    const now = Date.now();
    const at = (createdAt: number, id: string) => ({ id, toDeviceId: "d", toDeviceName: "B", token: "blob", createdAt });
    localStorage.setItem(SENT_TICKETS_KEY, JSON.stringify([at(now - MESSAGE_LIFETIME_MS, "old"), at(now + 5_000, "future"), at(now - 1000, "ok")]));
    expect(loadSentTickets(now).map((t) => t.id)).toEqual(["ok"]);
    expect(JSON.parse(localStorage.getItem(SENT_TICKETS_KEY)!)).toHaveLength(1);

    for (let i = 0; i < 201; i++) recordSentTicket("d", "B", `blob${i}`);
    const kept = loadSentTickets();
    expect(kept).toHaveLength(200);
    expect(kept.at(-1)!.token).toBe("blob200");
    expect(new Set(kept.map((t) => t.id)).size).toBe(200);
  });
});

describe("remembered message ids", () => {
  it("are pruned by age, not by count", () => {
    const now = Date.now();
    const many = Array.from({ length: 500 }, (_, i) => `m${i}`);
    noteIds(AUTO_RECEIVED_KEY, many, now);
    expect(loadIdTimes(AUTO_RECEIVED_KEY, now + MESSAGE_LIFETIME_MS).size).toBe(500);
    expect(loadIdTimes(AUTO_RECEIVED_KEY, now + 3 * MESSAGE_LIFETIME_MS).size).toBe(0);
  });

  it("read the bare ids of an older version as noted now", () => {
    localStorage.setItem(AUTO_RECEIVED_KEY, JSON.stringify(["a", 5, ["b", 1]]));
    const now = 10_000_000_000;
    expect([...loadIdTimes(AUTO_RECEIVED_KEY, now)]).toEqual([["a", now]]);
  });
});
