import { Check, Loader2 } from "lucide-react";
import { useState } from "react";
import { getDeviceId } from "../../lib/cloud/identity";
import { contactLabel, type InboxContact } from "../../lib/cloud/records";
import { sendTicket } from "../../lib/cloud/send";
import { useContacts } from "./hooks";

/** The drop zone sends under this name (the sender id is always this device's own). */
const DROPZONE_SENDER_NAME = "QuillFerry";

/** Saved contacts, re-read every 3 s and on changes; for the drop zone's count and list. */
export const useDropZoneContacts = () => useContacts(3_000);

/**
 * The drop zone's contact list: sends the share's ticket to a contact's inbox.
 * Without this device's id nothing is sent: a shared stand-in id would let
 * every recipient's answer reach every other.
 */
export function DropZoneContactList({ ticket }: { ticket: string }) {
  const contacts = useDropZoneContacts();
  const [target, setTarget] = useState<string | null>(null);
  const [sentTo, setSentTo] = useState<string[]>([]);

  const send = async (contact: InboxContact) => {
    if (target) return;
    setTarget(contact.deviceId);
    try {
      const senderId = await getDeviceId();
      await sendTicket({ contact, ticket, senderName: DROPZONE_SENDER_NAME, senderId });
      setSentTo((all) => [...all, contact.deviceId]);
    } catch {
      // Nothing is shown: the button becomes available again.
    } finally {
      setTarget(null);
    }
  };

  return (
    <div className="max-h-28 overflow-y-auto px-2 py-1 text-xs text-white">
      <p className="mb-1 font-medium opacity-70">Select Contact to Send</p>
      {contacts.length === 0 ? (
        <p className="opacity-70">No saved contacts yet.</p>
      ) : (
        contacts.map((contact) => {
          const sent = sentTo.includes(contact.deviceId);
          const busy = target === contact.deviceId;
          return (
            <div key={contact.deviceId} className="flex items-center justify-between gap-2 py-0.5">
              <span className="max-w-[240px] truncate">{contactLabel(contact, contacts)}</span>
              <button type="button" disabled={sent || busy} onClick={() => void send(contact)} className="flex items-center gap-1 rounded bg-white/10 px-2 py-0.5">
                {busy ? (
                  <>
                    <Loader2 className="size-3 animate-spin" /> Sending...
                  </>
                ) : sent ? (
                  <>
                    <Check className="size-3" /> Sent
                  </>
                ) : (
                  "Send"
                )}
              </button>
            </div>
          );
        })
      )}
    </div>
  );
}
