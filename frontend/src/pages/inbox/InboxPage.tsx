import { AlertTriangle, Check, Download, Pencil, Plus, RefreshCw, Smile, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { isCloudEnabled } from "../../lib/cloud/config";
import { inviteLabel } from "../../lib/cloud/invites";
import { messageKind } from "../../lib/cloud/messages";
import { contactLabel, isTrustedContact, sentTicketPassword, type InboxContact } from "../../lib/cloud/records";
import type { InboxMessage } from "../../lib/cloud/types";
import type { AutoReceiveToast } from "../../flows/autoReceive";
import { cn } from "../../lib/format";
import { hasTicketPassword } from "../../lib/ticketPassword";
import { useNotificationPermission } from "../../lib/notifications";
import { useOutcome } from "../../lib/outcome";
import { createInboxStore, selectedContact, unreadCount, type InboxOwner, type InboxState } from "../../stores/inbox";
import { AddContactDialog } from "./AddContactDialog";
import { AvatarPicker, ContactAvatar } from "./Avatar";
import { formatTimeAgo, useContacts, useDeviceId, useMyDeviceName, useSentTickets } from "./hooks";
import { PairCodePanel } from "./PairCodePanel";
import { SendViaInboxModal } from "./SendViaInboxModal";
import { UNVERIFIED_CONTACT_TITLE, UnverifiedMark } from "./UnverifiedMark";
import { useInbox, useTicketProofs } from "./useInbox";
import { peerText } from "../../lib/peerText";

export interface InboxPageProps {
  initialTicket?: string | null;
  onTicketConsumed?(): void;
  /** Receive a ticket (the full text, locked or not) with its password when one is known. */
  onReceiveTicket(ticket: string, password?: string): void;
  onScreenShare?(token: string): void;
}

export function InboxPage(props: InboxPageProps) {
  if (!isCloudEnabled()) return <p className="p-6 text-sm text-muted-foreground">Quill Inbox is not available in this build.</p>;
  return <InboxScreen {...props} />;
}

function InboxScreen({ initialTicket, onTicketConsumed, onReceiveTicket, onScreenShare }: InboxPageProps) {
  useNotificationPermission();
  const deviceId = useDeviceId();
  const myName = useMyDeviceName();
  const ownId = typeof deviceId === "string" && deviceId !== "failed" ? deviceId : null;
  const { session, snapshot, refresh, toasts, dismissToast } = useInbox(ownId, myName);
  const contacts = useContacts();
  const sent = useSentTickets();
  const [store] = useState(createInboxStore);
  const view = useStore(store);
  const selected = selectedContact(view, contacts);
  const [ticket, setTicket] = useState<string | null>(initialTicket ?? null);
  const [handed, setHanded] = useState(initialTicket);
  if (handed !== initialTicket) {
    // The host handed a new ticket: the dialog opens with it.
    setHanded(initialTicket);
    setTicket(initialTicket ?? null);
  }

  // The open conversation's messages are seen (also those arriving while it is open).
  useEffect(() => {
    if (selected) store.getState().noteSeen(snapshot.messages.filter((m) => m.senderId === selected).map((m) => m.id));
  }, [store, selected, snapshot.messages]);

  if (deviceId === null) return <InboxSkeleton />;
  if (deviceId === "failed") return <p className="p-6 text-sm text-[#EF4444]">This device's id cannot be read, so its inbox cannot be shown.</p>;

  const unread = (c: InboxContact) => unreadCount(view, selected, c, snapshot.messages);
  const current = contacts.find((c) => c.deviceId === selected);
  const owner: InboxOwner = { deviceId, myName, session };

  return (
    <div className="flex h-full flex-col">
      <PairCodePanel deviceId={deviceId} deviceName={myName} refresh={refresh} />
      <div className="flex min-h-0 flex-1">
        <ContactList view={view} contacts={contacts} selected={selected} loading={snapshot.loading} unread={unread} onRefresh={refresh} />
        <div className="min-w-0 flex-1">
          {current ? (
            <Conversation
              contact={current}
              label={contactLabel(current, contacts)}
              ownId={deviceId}
              myName={myName}
              received={snapshot.messages.filter((m) => m.senderId === current.deviceId)}
              sent={sent.filter((s) => s.toDeviceId === current.deviceId)}
              onReceive={onReceiveTicket}
              onScreenShare={onScreenShare}
              onDeleteReceived={(m) => void view.deleteReceived(owner, m)}
              failed={view.failed}
              onDeleteSent={view.deleteSent}
            />
          ) : snapshot.loading ? (
            <ConversationSkeleton />
          ) : (
            <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground">
              <p>Select a chat or add a contact</p>
              <button type="button" className="rounded-md bg-[#5B50F0] px-3 py-1 text-xs text-white" onClick={() => view.dispatch({ type: "openAddContact" })}>
                New Chat
              </button>
            </div>
          )}
        </div>
      </div>
      {view.adding && (
        <AddContactDialog myDeviceId={deviceId} myDeviceName={myName} onClose={() => view.dispatch({ type: "closeAddContact" })} onAdd={view.contactAdded} />
      )}
      {view.avatarFor && (
        <AvatarPicker deviceId={view.avatarFor.deviceId} name={view.avatarFor.deviceName} onClose={() => view.dispatch({ type: "closeAvatar" })} />
      )}
      {ticket && (
        <SendViaInboxModal
          ticket={ticket}
          onClose={() => {
            setTicket(null);
            onTicketConsumed?.();
          }}
        />
      )}
      <div className="fixed right-5 bottom-5 z-40 flex w-full max-w-[300px] flex-col gap-2">
        {snapshot.invites.map((invite) => {
          const label = inviteLabel(invite);
          return (
          <div key={invite.msgId} className="flex items-center gap-2 rounded-xl border border-border bg-card p-3 shadow-lg">
            <span className="flex size-9 items-center justify-center rounded-lg bg-[#5B50F0]/15 font-bold text-[#5B50F0]">{label.initial}</span>
            <div className="min-w-0 flex-1">
              <p className="truncate text-sm font-medium">{label.name}</p>
              <p className="truncate text-xs text-muted-foreground">{label.line}</p>
              {view.failed[invite.msgId] && (
                <p role="alert" className="text-xs text-[#EF4444]">
                  {view.failed[invite.msgId]}
                </p>
              )}
            </div>
            <button type="button" className="rounded-md bg-[#22C55E] px-2 py-1 text-xs text-white" onClick={() => void view.answerInvite(owner, invite, true)}>
              Accept
            </button>
            <button type="button" className="rounded-md bg-[#EF4444] px-2 py-1 text-xs text-white" onClick={() => void view.answerInvite(owner, invite, false)}>
              Decline
            </button>
          </div>
          );
        })}
        {toasts.map((toast) => (
          <Toast key={toast.id} toast={toast} onClose={() => dismissToast(toast.id)} />
        ))}
      </div>
    </div>
  );
}

function Toast({ toast, onClose }: { toast: AutoReceiveToast; onClose(): void }) {
  const look = {
    downloading: { icon: <Download className="size-4 animate-bounce text-[#5B50F0]" />, title: "Auto-receiving…", text: `From ${peerText(toast.senderName)} — downloading`, border: "border-[#5B50F0]" },
    done: { icon: <Check className="size-4 text-[#22C55E]" />, title: "File saved", text: `From ${peerText(toast.senderName)}`, border: "border-[#22C55E]" },
    error: { icon: <AlertTriangle className="size-4 text-[#EF4444]" />, title: "Auto-receive failed", text: toast.errorMsg ?? "", border: "border-[#EF4444]" },
  }[toast.status];
  return (
    <div role="status" className={cn("flex items-center gap-2 rounded-xl border bg-card p-3 shadow-lg", look.border)}>
      <span className="flex size-8 items-center justify-center rounded-lg bg-muted">{look.icon}</span>
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium">{look.title}</p>
        <p className="truncate text-xs text-muted-foreground">{look.text}</p>
      </div>
      {toast.status !== "downloading" && (
        <button type="button" aria-label="Close" onClick={onClose}>
          <X className="size-4" />
        </button>
      )}
    </div>
  );
}

function ContactList(props: {
  view: InboxState;
  contacts: InboxContact[];
  selected: string | null;
  loading: boolean;
  unread(c: InboxContact): number;
  onRefresh(): void;
}) {
  const { view } = props;
  const editing = view.renaming?.deviceId ?? null;
  const onAdd = () => view.dispatch({ type: "openAddContact" });
  return (
    <div className="flex w-[152px] shrink-0 flex-col border-r border-border">
      <div className="flex items-center gap-1 px-2 py-2">
        <span className="flex-1 text-[10px] font-semibold tracking-wider text-muted-foreground uppercase">Chats</span>
        <button type="button" aria-label="Refresh" onClick={props.onRefresh}>
          <RefreshCw className={cn("size-3.5", props.loading && "animate-spin")} />
        </button>
        <button type="button" aria-label="Add contact" onClick={onAdd}>
          <Plus className="size-3.5" />
        </button>
      </div>
      <div className="flex-1 overflow-y-auto">
        {props.loading && props.contacts.length === 0 ? (
          [0, 1, 2].map((i) => <div key={i} className="mx-2 my-1 h-8 animate-pulse rounded bg-muted" />)
        ) : props.contacts.length === 0 ? (
          <div className="flex flex-col items-center gap-2 p-3 text-xs text-muted-foreground">
            <p>No chats yet</p>
            <button type="button" className="rounded-md border border-border px-2 py-1" onClick={onAdd}>
              + Add
            </button>
          </div>
        ) : (
          props.contacts.map((c) => {
            const count = props.unread(c);
            const active = props.selected === c.deviceId;
            return (
              <div
                key={c.deviceId}
                role="button"
                tabIndex={0}
                onClick={() => editing !== c.deviceId && view.select(c.deviceId)}
                className={cn("group relative flex items-center gap-2 px-2 py-1.5", active && "border-l-2 border-[#5B50F0] bg-[#5B50F0]/10")}
              >
                <span className="relative">
                  <ContactAvatar deviceId={c.deviceId} name={c.deviceName} />
                  {count > 0 && <span className="absolute -top-1 -right-1 rounded-full bg-[#5B50F0] px-1 text-[9px] text-white">{count}</span>}
                </span>
                {editing === c.deviceId ? (
                  <input
                    autoFocus
                    className="w-full min-w-0 rounded border border-border bg-background px-1 text-xs"
                    value={view.renaming?.name ?? ""}
                    onChange={(e) => view.dispatch({ type: "typeName", name: e.target.value })}
                    onBlur={() => view.saveRename(c)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") view.saveRename(c);
                      if (e.key === "Escape") view.dispatch({ type: "endRename" });
                    }}
                  />
                ) : (
                  <span className="flex min-w-0 flex-col">
                    <span className="truncate text-xs">{contactLabel(c, props.contacts)}</span>
                    {!isTrustedContact(c) && <UnverifiedMark className="self-start" title={UNVERIFIED_CONTACT_TITLE} />}
                  </span>
                )}
                <span className="absolute right-1 hidden gap-0.5 bg-card group-hover:flex">
                  <button type="button" aria-label="Avatar" onClick={(e) => (e.stopPropagation(), view.dispatch({ type: "openAvatar", contact: c }))}>
                    <Smile className="size-3" />
                  </button>
                  <button
                    type="button"
                    aria-label="Rename"
                    onClick={(e) => {
                      e.stopPropagation();
                      view.dispatch({ type: "startRename", contact: c });
                    }}
                  >
                    <Pencil className="size-3" />
                  </button>
                  <button type="button" aria-label="Delete" className="text-[#EF4444]" onClick={(e) => (e.stopPropagation(), view.deleteContact(c, props.selected))}>
                    <Trash2 className="size-3" />
                  </button>
                </span>
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}

interface Bubble {
  id: string;
  token: string;
  createdAt: number | undefined;
  label: string;
  mine: boolean;
  password: string | undefined;
  /** Received, and not proven to come from the paired device its sender id names. */
  unverified?: boolean;
  message?: InboxMessage;
}

function Conversation(props: {
  contact: InboxContact;
  label: string;
  ownId: string;
  myName: string;
  received: InboxMessage[];
  sent: { id: string; token: string; createdAt: number }[];
  onReceive(ticket: string, password?: string): void;
  onScreenShare?(token: string): void;
  onDeleteReceived(message: InboxMessage): void;
  onDeleteSent(id: string): void;
  /** Why a message's delete failed, by its id. */
  failed: Readonly<Record<string, string>>;
}) {
  const { contact, received } = props;
  const end = useRef<HTMLDivElement>(null);

  // Hints open only with this device's key and the sender's, learnt at pairing.
  const proofs = useTicketProofs(received);

  const bubbles = useMemo<Bubble[]>(() => {
    const incoming = received
      .filter((m) => messageKind(m.token) !== "hint")
      .map((m) => ({
        id: m.id,
        token: m.token,
        createdAt: m.createdAt,
        label: peerText(m.senderName),
        mine: false,
        password: proofs.get(m.id)?.password,
        unverified: !proofs.has(m.id),
        message: m,
      }));
    const outgoing = props.sent.map((s) => ({ id: s.id, token: s.token, createdAt: s.createdAt, label: props.myName, mine: true, password: sentTicketPassword(s.id) }));
    return [...incoming, ...outgoing].sort((a, b) => (a.createdAt ?? 0) - (b.createdAt ?? 0));
  }, [received, props.sent, props.myName, proofs]);

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth" });
  }, [bubbles.length]);

  return (
    <div className="flex h-full flex-col">
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <ContactAvatar deviceId={contact.deviceId} name={contact.deviceName} />
        <div>
          <p className="flex items-center gap-1 text-sm font-medium">
            {props.label}
            {!isTrustedContact(contact) && <UnverifiedMark title={UNVERIFIED_CONTACT_TITLE} />}
          </p>
          <p className="text-[10px] text-muted-foreground">Quill Inbox</p>
        </div>
      </div>
      <p className="px-3 py-1 text-center text-[10px] text-muted-foreground">⏱ Received tickets auto-delete after 30 min</p>
      <div className="flex-1 space-y-3 overflow-y-auto px-3 py-2">
        {bubbles.map((b) => (
          <div key={b.id} className={cn("flex flex-col", b.mine ? "items-end" : "items-start")}>
            <span className="mb-0.5 text-[10px] text-muted-foreground">{b.label}</span>
            {b.unverified && <UnverifiedMark title="Not proven to come from this contact: receive it only if you expect it" />}
            <div className={cn("max-w-[85%] rounded-2xl p-3 text-xs", b.mine ? "bg-[#5B50F0] text-white" : "bg-muted")}>
              <p className="mb-1 flex items-center gap-1 font-medium">
                <span className={cn("size-1.5 rounded-full", b.mine ? "bg-white" : "bg-[#22C55E]")} />
                <span className={b.mine ? "" : "text-[#22C55E]"}>Transfer Ticket</span>
              </p>
              <p className="font-mono break-all opacity-80">{b.token.slice(0, 52)}…</p>
              {b.password !== undefined ? (
                <div className="mt-2 rounded-lg bg-black/10 p-2">
                  <p className="text-[10px] opacity-70">Password</p>
                  <div className="flex items-center justify-between gap-2">
                    <span className="font-mono text-base">{b.password}</span>
                    <CopyPasswordButton password={b.password} />
                  </div>
                </div>
              ) : (
                hasTicketPassword(b.token) && <span className="mt-2 inline-block rounded-full bg-[#EF4444]/15 px-2 py-0.5 text-[10px] text-[#EF4444]">Password Protected</span>
              )}
              <div className="mt-2 flex items-center gap-2">
                {!b.mine &&
                  (b.token.startsWith("screen:") ? (
                    <button type="button" className="rounded-md bg-[#22C55E] px-2 py-1 text-white" onClick={() => props.onScreenShare?.(b.token)}>
                      View Screen
                    </button>
                  ) : (
                    <button type="button" className="rounded-md bg-[#22C55E] px-2 py-1 text-white" onClick={() => props.onReceive(b.token, b.password)}>
                      Receive
                    </button>
                  ))}
                <button
                  type="button"
                  title="Delete message"
                  aria-label="Delete message"
                  onClick={() => (b.mine ? props.onDeleteSent(b.id) : b.message && props.onDeleteReceived(b.message))}
                >
                  <Trash2 className="size-3" />
                </button>
              </div>
            </div>
            {!b.mine && props.failed[b.id] && (
              <p role="alert" className="mt-0.5 max-w-[85%] text-[10px] text-[#EF4444]">
                {props.failed[b.id]}
              </p>
            )}
            <span className="mt-0.5 text-[10px] text-muted-foreground">{formatTimeAgo(b.createdAt)}</span>
          </div>
        ))}
        <div ref={end} />
      </div>
      <p className="border-t border-border px-3 py-2 text-center text-[10px] text-muted-foreground">To send a ticket, use Send via Quill Inbox from the Send tab</p>
    </div>
  );
}

function ConversationSkeleton() {
  return (
    <div className="space-y-3 p-3">
      {[0, 1, 2].map((i) => (
        <div key={i} className={cn("h-16 w-2/3 animate-pulse rounded-2xl bg-muted", i % 2 === 1 && "ml-auto")} />
      ))}
    </div>
  );
}

function InboxSkeleton() {
  return (
    <div className="flex h-full animate-pulse flex-col" aria-busy>
      <div className="m-2 h-8 rounded bg-muted" />
      <div className="flex flex-1">
        <div className="w-[152px] space-y-2 border-r border-border p-2">
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-8 rounded bg-muted" />
          ))}
        </div>
        <div className="flex-1">
          <ConversationSkeleton />
        </div>
      </div>
    </div>
  );
}

/** How long "Copied!" stays after the clipboard took the password. */
const COPIED_MS = 2_000;

/** Puts a ticket's password on the clipboard: "Copied!" only once the clipboard took it. */
function CopyPasswordButton({ password }: { password: string }) {
  const copy = useOutcome(COPIED_MS);
  const write = () => {
    if (!navigator.clipboard) throw new Error("The clipboard is not available");
    return navigator.clipboard.writeText(password);
  };
  return (
    <button type="button" className="text-[10px] underline" title={copy.error ?? undefined} onClick={() => void copy.run(write)}>
      {copy.done ? "Copied!" : copy.error !== null ? "Copy failed" : "Copy"}
    </button>
  );
}
