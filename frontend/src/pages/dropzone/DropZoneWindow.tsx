import { Check, Copy, Inbox, Loader2, Send, X } from "lucide-react";
import type { ComponentType, MouseEvent } from "react";
import { keepDropFromWebview, perWindowStore, usePopupWindow } from "../../components/popupWindow";
import { cn } from "../../lib/format";
import { currentWindow } from "../../lib/shell/window";
import { connectDropZone, createDropZoneStore, type DropZoneState, type DropZoneStore, type InboxContact } from "./dropZoneStore";

/** A contact's "Send" button: sends the ticket to the contact's inbox, then calls `onSent`. */
export interface InboxSendButtonProps {
  ticket: string;
  contact: InboxContact;
  /** The ticket already went to this contact. */
  sent: boolean;
  onSent(): void;
}

/** Sending the ticket to saved contacts' inboxes; without it the bar offers no "Inbox". */
export interface DropZoneInbox {
  SendButton: ComponentType<InboxSendButtonProps>;
}

export interface DropZoneWindowProps {
  inbox?: DropZoneInbox;
  /** For tests: the page's state; by default one per window. */
  store?: DropZoneStore;
}

const dropZoneStore = perWindowStore(createDropZoneStore);

/** Dragging the circle or the bar moves the window; its buttons stay buttons. */
function dragWindow(event: MouseEvent) {
  if (event.button !== 0 || (event.target as HTMLElement).closest("button, [data-no-drag]")) return;
  currentWindow.startDragging().catch(() => {});
}

export function DropZoneWindow({ inbox, store = dropZoneStore() }: DropZoneWindowProps) {
  const state = usePopupWindow(store, connectDropZone);

  return (
    <div className="h-full w-full text-white select-none" style={{ fontFamily: "system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif" }}>
      <h1 className="sr-only">Quill DropZone</h1>
      {state.ticket === null ? <DropCircle state={state} /> : <ShareBar state={state} ticket={state.ticket} inbox={inbox} />}
    </div>
  );
}

function DropCircle({ state }: { state: DropZoneState }) {
  return (
    <div
      data-testid="dropzone-circle"
      onMouseDown={dragWindow}
      {...keepDropFromWebview}
      title={state.error ?? undefined}
      className={cn(
        "flex size-full items-center justify-center rounded-full border-2 transition-colors",
        state.error
          ? "border-red-500/80 bg-[rgba(15,20,32,0.85)]"
          : state.dragOver
            ? "border-indigo-500 bg-[rgba(49,46,129,0.9)]"
            : "border-white/20 bg-[rgba(15,20,32,0.85)]",
      )}
    >
      <button
        type="button"
        title="Send File"
        aria-label="Send File"
        disabled={state.processing}
        onClick={() => void state.pickFiles()}
        className={cn(
          "flex size-12 cursor-pointer items-center justify-center rounded-full transition-all disabled:cursor-default",
          state.dragOver ? "scale-110 bg-indigo-500 text-white" : "bg-white/10 text-white/90 hover:bg-white/20",
        )}
      >
        {state.processing ? <Loader2 className="size-5 animate-spin text-green-400" aria-label="Processing" /> : <Send className="size-5" />}
      </button>
      {state.error && (
        <span role="alert" className="sr-only">
          {state.error}
        </span>
      )}
    </div>
  );
}

function ShareBar({ state, ticket, inbox }: { state: DropZoneState; ticket: string; inbox?: DropZoneInbox }) {
  const percentage = Math.round(state.progress?.percentage ?? 0);
  const contactCount = state.contacts.length;
  return (
    <div className="flex h-full flex-col gap-1">
      <div
        data-testid="dropzone-bar"
        onMouseDown={dragWindow}
        {...keepDropFromWebview}
        className={cn(
          "relative flex h-[68px] shrink-0 items-center gap-3 overflow-hidden rounded-2xl border bg-[rgba(15,20,32,0.92)] px-3",
          state.sent ? "border-emerald-500/70" : state.sending ? "border-indigo-400" : "border-indigo-500/50",
        )}
      >
        <span
          className="flex size-9 shrink-0 items-center justify-center rounded-lg"
          style={
            state.sent
              ? { background: "rgba(16, 185, 129, 0.25)", border: "1px solid rgba(16, 185, 129, 0.45)" }
              : { background: "rgba(91, 80, 240, 0.25)", border: "1px solid rgba(91, 80, 240, 0.45)" }
          }
        >
          {state.sent ? (
            <Check className="size-4 text-emerald-400" aria-hidden />
          ) : state.sending ? (
            <Loader2 className="size-4 animate-spin text-indigo-300" aria-hidden />
          ) : (
            <Send className="size-4 text-indigo-300" aria-hidden />
          )}
        </span>

        <div className="min-w-0 flex-1">
          <p className="truncate text-[13px] font-bold text-white" title={state.shareLabel ?? undefined}>
            {state.shareLabel}
          </p>
          {state.error ? (
            <p role="alert" className="truncate text-xs text-red-400" title={state.error}>
              {state.error}
            </p>
          ) : (
            <p className="flex items-center gap-1.5 text-xs text-white/70">
              {state.sent ? (
                <span className="text-emerald-400">Sent Successfully!</span>
              ) : state.sending ? (
                <span>Sending... {percentage}%</span>
              ) : (
                <>
                  <span className="size-1.5 rounded-full bg-green-400" style={{ animation: "quill-pulse 1.6s ease-in-out infinite" }} />
                  Ready to receive
                </>
              )}
            </p>
          )}
        </div>

        {state.sent ? (
          <span className="rounded-full bg-emerald-500/20 px-2.5 py-1 text-xs font-semibold text-emerald-400">Sent</span>
        ) : (
          <>
            <button
              type="button"
              title="Copy Transfer Code"
              onClick={() => void state.copyTicket()}
              className="flex h-8 cursor-pointer items-center gap-1.5 rounded-lg bg-white/10 px-2.5 text-xs font-medium hover:bg-white/20"
            >
              {state.copied ? <Check className="size-3.5 text-emerald-400" aria-hidden /> : <Copy className="size-3.5" aria-hidden />}
              {state.copied ? "Copied!" : "Copy"}
            </button>
            {inbox && (
              <button
                type="button"
                title="Select contact to send via Inbox"
                aria-expanded={state.contactListOpen}
                onClick={state.toggleContactList}
                className={cn(
                  "flex h-8 cursor-pointer items-center gap-1.5 rounded-lg px-2.5 text-xs font-medium",
                  state.contactListOpen ? "bg-indigo-500/40 text-white" : "bg-white/10 hover:bg-white/20",
                )}
              >
                <Inbox className="size-3.5" aria-hidden />
                {contactCount > 0 ? `Inbox (${contactCount})` : "Inbox"}
              </button>
            )}
          </>
        )}

        <button
          type="button"
          title={state.contactListOpen ? "Close Contact List" : "Stop & Close"}
          aria-label={state.contactListOpen ? "Close Contact List" : "Stop & Close"}
          disabled={state.stopping}
          onClick={() => void state.closeOrStop()}
          className="flex size-8 shrink-0 cursor-pointer items-center justify-center rounded-lg bg-white/10 hover:bg-red-500/40 disabled:cursor-default"
        >
          {state.stopping ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <X className="size-4" aria-hidden />}
        </button>

        {state.sending && (
          <div className="absolute right-0 bottom-0 left-0 h-1.5 bg-white/5" data-testid="dropzone-progress">
            <div
              className="h-full bg-gradient-to-r from-indigo-500 to-emerald-500 transition-[width]"
              style={{ width: `${Math.max(state.progress?.percentage ?? 0, 3)}%` }}
            />
          </div>
        )}
      </div>

      {inbox && state.contactListOpen && <ContactList state={state} ticket={ticket} inbox={inbox} />}
    </div>
  );
}

function ContactList({ state, ticket, inbox }: { state: DropZoneState; ticket: string; inbox: DropZoneInbox }) {
  const { SendButton } = inbox;
  return (
    <div data-no-drag className="max-h-[112px] overflow-y-auto rounded-xl border border-white/10 bg-[rgba(15,20,32,0.92)] px-3 py-2">
      <p className="mb-1.5 text-xs font-semibold text-white/70">Select Contact to Send</p>
      {state.contacts.length === 0 ? (
        <p className="text-xs text-white/50">No saved contacts yet.</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {state.contacts.map((contact) => (
            <li key={contact.deviceId} className="flex items-center justify-between gap-2">
              <span className="max-w-[240px] truncate text-xs">{contact.deviceName}</span>
              {contact.origin !== "pairing" && contact.origin !== "invite" && (
                <span title="Added because it wrote to this inbox: its name is its own claim" className="mr-auto shrink-0 text-[10px] text-amber-300">
                  Unverified sender
                </span>
              )}
              <SendButton
                ticket={ticket}
                contact={contact}
                sent={state.sentTo.includes(contact.deviceId)}
                onSent={() => state.markSentTo(contact.deviceId)}
              />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
