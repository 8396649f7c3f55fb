import { Check, Loader2 } from "lucide-react";
import { useState } from "react";
import type { DropZoneInbox, InboxSendButtonProps } from "../dropzone/DropZoneWindow";
import { getDeviceId } from "../../lib/cloud/identity";
import { sendTicket } from "../../lib/cloud/send";

/** The drop zone sends under this name (the sender id is always this device's own). */
export const DROPZONE_SENDER_NAME = "QuillFerry";

/** Only one inbox send runs at a time from the drop zone, whichever contact it is for. */
let sendInFlight = false;

/**
 * Sends the drop zone's ticket to one contact's inbox. Without this device's
 * id nothing is sent: a shared stand-in id would let every recipient's answer
 * reach every other. A failure shows nothing; the button becomes available again.
 */
export async function sendFromDropZone(ticket: string, contact: InboxSendButtonProps["contact"]): Promise<boolean> {
  if (sendInFlight) return false;
  sendInFlight = true;
  try {
    const senderId = await getDeviceId();
    await sendTicket({ contact, ticket, senderName: DROPZONE_SENDER_NAME, senderId });
    return true;
  } catch (error) {
    console.error("Failed to send the ticket to the inbox:", error);
    return false;
  } finally {
    sendInFlight = false;
  }
}

function DropZoneSendButton({ ticket, contact, sent, onSent }: InboxSendButtonProps) {
  const [busy, setBusy] = useState(false);
  const send = async () => {
    setBusy(true);
    try {
      if (await sendFromDropZone(ticket, contact)) onSent();
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      disabled={sent || busy}
      onClick={() => void send()}
      className="flex h-6 shrink-0 cursor-pointer items-center gap-1 rounded-md bg-indigo-500/80 px-2.5 text-xs font-medium text-white hover:bg-indigo-500 disabled:cursor-default disabled:bg-white/10"
    >
      {busy ? (
        <>
          <Loader2 className="size-3 animate-spin" aria-hidden /> Sending...
        </>
      ) : sent ? (
        <>
          <Check className="size-3 text-emerald-400" aria-hidden /> Sent
        </>
      ) : (
        "Send"
      )}
    </button>
  );
}

/** The drop zone's inbox branch: each saved contact's "Send" button. */
export const dropZoneInbox: DropZoneInbox = { SendButton: DropZoneSendButton };
