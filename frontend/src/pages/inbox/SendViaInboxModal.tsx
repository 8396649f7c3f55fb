import { AlertTriangle, ArrowRight, Check, Inbox, Loader2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { hasTicketPassword } from "../../lib/ticketPassword";
import { loadContacts, contactLabel, isTrustedContact, type InboxContact } from "../../lib/cloud/records";
import { completePairing, lookUpPairCode, type PairCandidate } from "../../lib/cloud/joining";
import { isSendableTicket, INVALID_TICKET_TEXT, sendErrorText, sendTicket } from "../../lib/cloud/send";
import { Modal, ModalTitle } from "../../components/ui/modal";
import { outcomeOf } from "../../lib/outcome";
import { useAccountStore } from "../../stores/account";
import { pairErrorText } from "./AddContactDialog";
import { CodeBoxes, EMPTY_CODE } from "./CodeBoxes";
import { useDeviceId, useMyDeviceName } from "./hooks";
import { UNVERIFIED_CONTACT_TITLE, UnverifiedMark } from "./UnverifiedMark";

/** What the dialog says when a ticket went without the password it was given. */
export const passwordLeftOutText = (name: string, reason: string) => `The ticket went to ${name}, but not its password: ${reason}. Tell them the password yourself.`;

/**
 * Delivers a ticket (and, to a paired device, its password as a sealed hint)
 * to a contact's inbox. The check mark, and the closing that follows it, come
 * only when everything given went; a password left behind is said, and the
 * dialog stays until the user closes it.
 */
export function SendViaInboxModal({ ticket, transferPassword, onClose }: { ticket: string; transferPassword?: string; onClose(): void }) {
  const deviceId = useDeviceId();
  const user = useAccountStore((s) => s.user);
  const myDeviceName = useMyDeviceName();
  const senderName = user?.displayName || user?.username || myDeviceName;
  const [contacts, setContacts] = useState<InboxContact[]>(loadContacts);
  const [password, setPassword] = useState(transferPassword ?? "");
  const [sending, setSending] = useState<string | null>(null);
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  /** The contact whose pairing answer the send waits for. */
  const [waitingFor, setWaitingFor] = useState<string | null>(null);
  const [leftOut, setLeftOut] = useState<string | null>(null);
  const [pairMode, setPairMode] = useState(false);
  const [digits, setDigits] = useState(EMPTY_CODE);
  const [verifying, setVerifying] = useState(false);
  const [pairError, setPairError] = useState<string | null>(null);
  const [found, setFound] = useState<PairCandidate | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const locked = hasTicketPassword(ticket);
  const myId = typeof deviceId === "string" && deviceId !== "failed" ? deviceId : null;

  const send = async (contact: InboxContact) => {
    if (!myId || sending || sentTo) return;
    if (!isSendableTicket(ticket)) {
      setError(INVALID_TICKET_TEXT);
      return;
    }
    setSending(contact.deviceId);
    setError(null);
    const onWaitingForKey = () => setWaitingFor(contact.deviceName);
    const sent = await outcomeOf(() => sendTicket({ contact, ticket, password, senderName, senderId: myId, onWaitingForKey }), { describe: sendErrorText });
    setSending(null);
    setWaitingFor(null);
    if (!sent.ok) {
      setError(sent.error);
      return;
    }
    setSentTo(contact.deviceId);
    if (sent.value.passwordLeftOut) setLeftOut(passwordLeftOutText(contact.deviceName, sent.value.passwordLeftOut));
    else closeTimer.current = setTimeout(onClose, 1_600);
  };

  const verify = async () => {
    if (digits.some((d) => d === "")) return;
    setVerifying(true);
    setPairError(null);
    try {
      setFound(await lookUpPairCode(digits.join("")));
    } catch (e) {
      setPairError(pairErrorText(e));
    } finally {
      setVerifying(false);
    }
  };

  const confirmPaired = async () => {
    if (!found || !myId) return;
    setVerifying(true);
    const paired = await outcomeOf(() => completePairing(found, myId, myDeviceName), { describe: pairErrorText });
    setVerifying(false);
    if (!paired.ok) {
      setFound(null);
      setPairError(paired.error);
      return;
    }
    const contact = paired.value;
    setContacts(loadContacts());
    setFound(null);
    setPairMode(false);
    setDigits(EMPTY_CODE);
    await send(contact);
  };

  return (
    <Modal
      label="Send via Quill Inbox"
      onClose={onClose}
      overlayClassName="items-end bg-black/50 backdrop-blur-sm"
      className="w-full max-w-sm rounded-t-2xl border border-border bg-card p-4 shadow-xl"
    >
      <div className="mx-auto mb-3 h-1 w-10 rounded-full bg-muted-foreground/30" />
      <div className="mb-3 flex items-center gap-2">
        <Inbox className="size-4 text-[#5B50F0]" />
        <ModalTitle className="text-sm font-semibold">Send via Quill Inbox</ModalTitle>
        {locked && <span className="rounded-full bg-[#EF4444]/15 px-2 py-0.5 text-[10px] font-medium text-[#EF4444]">Password Protected</span>}
        <button type="button" aria-label="Close" onClick={onClose} className="ml-auto rounded p-1 hover:bg-accent">
          <X className="size-4" />
        </button>
      </div>
      {(locked || transferPassword) && (
        <div className="mb-3">
          <div className="mb-1 flex items-center justify-between text-xs">
            <span className="font-medium">Transfer Password</span>
            {password ? (
              <button type="button" className="text-[#EF4444]" onClick={() => setPassword("")}>
                Remove from message
              </button>
            ) : (
              <span className="text-muted-foreground">(Not included in chat)</span>
            )}
          </div>
          <input
            className="w-full rounded-lg border border-border bg-background px-2 py-1.5 font-mono text-sm"
            placeholder="Leave empty to send without password..."
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
      )}
      {error && <p className="mb-2 text-xs text-[#EF4444]">{error}</p>}
      {waitingFor !== null && <p className="mb-2 text-xs text-muted-foreground">Waiting for {waitingFor} to confirm the pairing before sending…</p>}
      {leftOut && (
        <p role="alert" className="mb-2 flex gap-1.5 rounded-lg bg-[#F59E0B]/10 p-2 text-xs text-[#B45309] dark:text-[#FBBF24]">
          <AlertTriangle className="mt-0.5 size-3.5 shrink-0" />
          {leftOut}
        </p>
      )}
      {deviceId === "failed" && <p className="mb-2 text-xs text-[#EF4444]">This device's id cannot be read, so nothing can be sent.</p>}
      {!pairMode ? (
        <>
          {contacts.length === 0 ? (
            <p className="py-4 text-center text-xs text-muted-foreground">No saved contacts yet</p>
          ) : (
            <div className="flex max-h-52 flex-col gap-1 overflow-y-auto">
              {contacts.map((contact) => {
                const done = sentTo === contact.deviceId;
                const whole = done && leftOut === null;
                return (
                  <button
                    key={contact.deviceId}
                    type="button"
                    disabled={sending !== null || sentTo !== null || !myId}
                    onClick={() => void send(contact)}
                    className={`flex items-center gap-2 rounded-lg border border-border px-2 py-2 text-left text-sm ${whole ? "bg-[#22C55E]/10" : ""}`}
                  >
                    <span className="flex size-7 items-center justify-center rounded-full bg-[#5B50F0]/15 text-xs font-bold text-[#5B50F0]">
                      {(contact.deviceName[0] ?? "?").toUpperCase()}
                    </span>
                    <span className="flex-1 truncate">{contactLabel(contact, contacts)}</span>
                    {!isTrustedContact(contact) && <UnverifiedMark title={UNVERIFIED_CONTACT_TITLE} />}
                    {whole ? (
                      <Check aria-label="Sent" className="size-4 text-[#22C55E]" />
                    ) : done ? (
                      <AlertTriangle aria-label="Sent without its password" className="size-4 text-[#F59E0B]" />
                    ) : sending === contact.deviceId ? (
                      <Loader2 className="size-4 animate-spin" />
                    ) : (
                      <ArrowRight className="size-4" />
                    )}
                  </button>
                );
              })}
            </div>
          )}
          <button type="button" className="mt-3 w-full rounded-lg border border-dashed border-border py-2 text-xs" onClick={() => setPairMode(true)}>
            Add new contact via pair code
          </button>
        </>
      ) : found ? (
        <div className="flex flex-col gap-3 text-sm">
          <p>
            Send to <b>{found.deviceName}</b> <span className="font-mono text-xs text-muted-foreground">({found.deviceId.slice(0, 8)})</span>?
          </p>
          <div className="flex justify-end gap-2">
            <button type="button" className="rounded-md px-3 py-1 text-xs" onClick={() => setFound(null)}>
              Back
            </button>
            <button
              type="button"
              disabled={verifying}
              className="rounded-md bg-[#5B50F0] px-3 py-1 text-xs font-medium text-white disabled:opacity-50"
              onClick={() => void confirmPaired()}
            >
              Send to {found.deviceName}
            </button>
          </div>
        </div>
      ) : (
        <div className="flex flex-col gap-3">
          <div className="flex items-center gap-2 text-xs">
            <button
              type="button"
              onClick={() => {
                setPairMode(false);
                setDigits(EMPTY_CODE);
                setPairError(null);
              }}
            >
              ← Back
            </button>
            <span className="font-medium">Enter their 4-digit pair code</span>
          </div>
          <p className="text-xs text-muted-foreground">Ask them to open Quill Inbox and tap Generate Code.</p>
          <CodeBoxes
            digits={digits}
            onChange={(next) => {
              setDigits(next);
              setPairError(null);
            }}
          />
          {pairError && <p className="text-center text-xs text-[#EF4444]">{pairError}</p>}
          <button
            type="button"
            disabled={digits.some((d) => d === "") || verifying}
            onClick={() => void verify()}
            className="flex w-full items-center justify-center gap-2 rounded-lg bg-[#5B50F0] py-2 text-sm font-medium text-white disabled:opacity-50"
          >
            {verifying ? (
              <>
                <Loader2 className="size-4 animate-spin" /> Verifying…
              </>
            ) : (
              "Verify & Send"
            )}
          </button>
        </div>
      )}
    </Modal>
  );
}
