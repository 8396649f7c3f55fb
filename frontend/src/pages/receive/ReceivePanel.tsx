import { ArrowDownLeft } from "lucide-react";
import { memo, useEffect, useRef, type ReactNode } from "react";
import { PingDot } from "../../components/PingDot";
import { TransferComplete } from "../../components/TransferComplete";
import { TransferProgressCard } from "../../components/TransferProgressCard";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { buttonClasses } from "../../components/ui/button";
import { cn } from "../../lib/format";
import { useTranslation } from "../../lib/i18n-react";
import { receivedTopLevelNames, receiveBanner, type ReceiveBanner } from "../../lib/receiver";
import { TICKET_FIELD_ID, TicketEntry } from "./TicketEntry";
import { useReceiver } from "./useReceiver";
import { peerText } from "../../lib/peerText";

export interface ReceivePanelProps {
  /** A ticket handed over by the host (from the inbox); taken into the field once. */
  prefillTicket?: string;
  /** Its password, when the host has one. */
  prefillPassword?: string;
  /** Called once the prefilled ticket is taken, so that the host clears it. */
  onTicketConsumed?: () => void;
  /** Told whether a receive is running, whenever that changes. */
  onTransferStateChange?: (active: boolean) => void;
  /** The troubleshooting button shown in the header while nothing runs. */
  troubleshooting?: ReactNode;
}

const SHOWN_NAMES = 5;

// The banner's light-theme text is a darker shade of the same hue: the pale
// tones that read well on the dark workspace vanish on white.
const GREEN = { color: "#4ADE80", tint: "text-[#16A34A] dark:text-[#4ADE80]", background: "rgba(34,197,94,0.08)", border: "rgba(34,197,94,0.18)" };
const INDIGO = { color: "#a5b4fc", tint: "text-[#4F46E5] dark:text-[#a5b4fc]", background: "rgba(91,80,240,0.08)", border: "rgba(91,80,240,0.18)" };
const BANNERS: Record<ReceiveBanner, typeof GREEN & { text: string }> = {
  connecting: { text: "Establishing connection...", ...INDIGO },
  receiving: { text: "Receiving...", ...GREEN },
  unpacking: { text: "Unpacking the folder...", ...GREEN },
  saving: { text: "Saving...", ...GREEN },
};

// While a receive runs, the screen renders again for each redraw of its
// progress (ten a second). The parts that do not follow the progress are
// memoised on their props, so that a redraw re-renders the progress card alone.

const StatusBanner = memo(function StatusBanner({ banner }: { banner: ReceiveBanner }) {
  const look = BANNERS[banner];
  return (
    <div
      role="status"
      className={cn("flex items-center gap-2.5 rounded-xl border px-3.5 py-2.5 text-sm font-medium", look.tint)}
      style={{ background: look.background, borderColor: look.border }}
    >
      <PingDot color={look.color} haloClassName="opacity-60" />
      {look.text}
    </div>
  );
});

const NamesList = memo(function NamesList({ names }: { names: string[] }) {
  const items = receivedTopLevelNames(names);
  if (items.length === 0) return null;
  const more = items.length - SHOWN_NAMES;
  return (
    <ul className="flex flex-col gap-1.5 rounded-xl border border-[var(--border-subtle)] bg-[var(--surface-1)] p-3 text-xs text-[var(--text-secondary)]" aria-label="Incoming items">
      {items.slice(0, SHOWN_NAMES).map((name) => (
        <li key={name} className="flex items-center gap-2">
          <span className="size-1.5 shrink-0 rounded-full bg-[#22C55E]" />
          <span className="truncate">{peerText(name)}</span>
        </li>
      ))}
      {more > 0 && <li className="pl-3.5 text-[var(--text-muted)]">+{more} more</li>}
    </ul>
  );
});

/**
 * The receiver's message dialog. Its one button takes the focus when it opens
 * (the alert dialog focuses its cancelling button), the focus stays inside
 * while it is open, and it goes back to the ticket field when it closes, so
 * that neither Tab nor Enter reaches the form behind it.
 */
const ReceiveAlert = memo(function ReceiveAlert({ isOpen, title, description, onClose }: {
  isOpen: boolean;
  title: string;
  description: string;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  return (
    <AlertDialog open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <AlertDialogContent
        onCloseAutoFocus={(event) => {
          const field = document.getElementById(TICKET_FIELD_ID);
          if (!field) return;
          event.preventDefault();
          field.focus();
        }}
      >
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          <AlertDialogDescription className="whitespace-pre-line">{description}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel className={buttonClasses("default", "default")} onClick={onClose}>
            {t("common:ok")}
          </AlertDialogCancel>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
});

// Elements made once: React skips what it is handed again unchanged.
const TITLE = (
  <div className="flex items-center gap-2 text-base font-semibold text-[var(--text-primary)]">
    <ArrowDownLeft className="size-5 text-[var(--app-accent-green)]" />
    Receive
  </div>
);
const KEEP_OPEN = <p className="text-center text-xs text-[var(--text-muted)]">Keep QuillFerry open during the download</p>;

/** The Receive screen: ticket entry, the running receive, its end, and the receiver's message dialog. */
export function ReceivePanel({ prefillTicket = "", prefillPassword = "", onTicketConsumed, onTransferStateChange, troubleshooting }: ReceivePanelProps) {
  const receiver = useReceiver();
  const { handleTicketChange, unlock } = receiver;

  // A prefilled ticket is taken once per hand-over, so later edits of the field stand.
  const takenPrefill = useRef("");
  useEffect(() => {
    if (prefillTicket === "" || prefillTicket === takenPrefill.current) return;
    takenPrefill.current = prefillTicket;
    handleTicketChange(prefillTicket);
    onTicketConsumed?.();
  }, [prefillTicket, onTicketConsumed, handleTicketChange]);

  const receiving = receiver.isReceiving && !receiver.isCompleted;
  const idle = !receiver.isReceiving && !receiver.isCompleted;
  useEffect(() => onTransferStateChange?.(receiving), [receiving, onTransferStateChange]);

  return (
    <div className="mx-auto flex w-full max-w-xl flex-col gap-5">
      <div className="flex items-center justify-between">
        {TITLE}
        {idle && troubleshooting}
        {receiving && (
          <button type="button" onClick={receiver.resetForNewTransfer} className={buttonClasses("destructive-outline", "sm")}>
            Cancel
          </button>
        )}
      </div>

      {idle && (
        <TicketEntry
          ticket={receiver.ticket}
          prefillPassword={prefillPassword}
          isReceiving={receiver.isReceiving}
          isLocked={receiver.isLocked}
          ticketState={receiver.ticketState}
          ticketProblem={receiver.ticketProblem}
          previewMetadata={receiver.previewMetadata}
          isPreviewLoading={receiver.isPreviewLoading}
          onTicketChange={handleTicketChange}
          onUnlock={unlock}
          onReceive={() => void receiver.handleReceive()}
        />
      )}

      {receiving && (
        <div className="quill-fade-in flex flex-col gap-4">
          <StatusBanner banner={receiveBanner(receiver.isTransporting, receiver.transferProgress, receiver.fileNames)} />
          {receiver.isTransporting && receiver.transferProgress && <TransferProgressCard progress={receiver.transferProgress} />}
          <NamesList names={receiver.fileNames} />
          {KEEP_OPEN}
        </div>
      )}

      {receiver.isCompleted && receiver.transferMetadata && (
        <TransferComplete metadata={receiver.transferMetadata} onDone={receiver.resetForNewTransfer} />
      )}

      <ReceiveAlert
        isOpen={receiver.alertDialog.isOpen}
        title={receiver.alertDialog.title}
        description={receiver.alertDialog.description}
        onClose={receiver.closeAlert}
      />
    </div>
  );
}
