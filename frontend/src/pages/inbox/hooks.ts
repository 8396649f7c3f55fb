import { useEffect, useState } from "react";
import { getDeviceId } from "../../lib/cloud/identity";
import { CONTACTS_KEY, loadContacts, loadSentTickets, RECORDS_CHANGED, SENT_TICKETS_KEY, type InboxContact, type SentTicket } from "../../lib/cloud/records";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";

/** A stored record, re-read on a timer, on another window's change and on this window's writes. */
function useStoredRecord<T>(key: string, read: () => T, everyMs: number): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const again = () => setValue(read());
    const onStorage = (event: StorageEvent) => {
      if (event.key === key) again();
    };
    const onLocal = (event: Event) => {
      if ((event as CustomEvent<string>).detail === key) again();
    };
    const timer = setInterval(again, everyMs);
    window.addEventListener("storage", onStorage);
    window.addEventListener(RECORDS_CHANGED, onLocal);
    return () => {
      clearInterval(timer);
      window.removeEventListener("storage", onStorage);
      window.removeEventListener(RECORDS_CHANGED, onLocal);
    };
  }, [key, read, everyMs]);
  return value;
}

export const useContacts = (everyMs = 5_000): InboxContact[] => useStoredRecord(CONTACTS_KEY, loadContacts, everyMs);
const readSent = () => loadSentTickets();
export const useSentTickets = (): SentTicket[] => useStoredRecord(SENT_TICKETS_KEY, readSent, 3_000);

/** The device id, once known; null before, and "failed" when it cannot be read. */
export function useDeviceId(): string | null | "failed" {
  const [id, setId] = useState<string | null | "failed">(null);
  useEffect(() => {
    let live = true;
    getDeviceId().then(
      (value) => live && setId(value),
      () => live && setId("failed"),
    );
    return () => {
      live = false;
    };
  }, []);
  return id;
}

export function useMyDeviceName(): string {
  return effectiveDeviceName(useAppSettingStore((s) => s.deviceName).trim());
}

/** "59s ago", "59m ago", "1h ago". */
export function formatTimeAgo(createdAt: number | undefined, now = Date.now()): string {
  const seconds = Math.max(0, Math.floor((now - (createdAt ?? now)) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ago`;
}
