import { Download, Eye, EyeOff, Laptop, Loader2, Lock, LockOpen, Monitor, ShieldCheck, Smartphone } from "lucide-react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { FileTypeIcon } from "../../components/FileTypeIcon";
import { cn, formatBytes } from "../../lib/format";
import { deviceKind, previewTitle, thumbnailSource, type TicketPreview } from "../../lib/receiver";
import type { TicketState } from "../../flows/receiverController";
import { hasTicketPassword } from "../../lib/ticketPassword";
import { peerText } from "../../lib/peerText";

const DEVICE_ICONS = { phone: Smartphone, laptop: Laptop, desktop: Monitor } as const;

export interface TicketEntryProps {
  ticket: string;
  prefillPassword?: string;
  isReceiving: boolean;
  /** The ticket needs a password and has not been unlocked yet. */
  isLocked: boolean;
  /** What the ticket text is (see the receiver logic); only a checked ticket can be received. */
  ticketState: TicketState;
  /** Why the text is not a ticket, or why its preview failed; shown under the field. */
  ticketProblem: string | null;
  previewMetadata: TicketPreview | null;
  isPreviewLoading: boolean;
  onTicketChange: (text: string) => void;
  /** Unlocks a protected ticket; answers null or the text to show under the password field. */
  onUnlock: (password: string) => Promise<string | null>;
  onReceive: () => void;
}

const INDIGO_BORDER = "rgba(91,80,240,0.4)";
/** The ticket field, where the receiver's message dialog hands the focus back. */
export const TICKET_FIELD_ID = "quill-ticket";

/** The form of the Receive screen while nothing runs: ticket, password when asked for, preview, button. */
export function TicketEntry({
  ticket,
  prefillPassword = "",
  isReceiving,
  isLocked,
  ticketState,
  ticketProblem,
  previewMetadata,
  isPreviewLoading,
  onTicketChange,
  onUnlock,
  onReceive,
}: TicketEntryProps) {
  const [password, setPassword] = useState(prefillPassword);
  const [seenPrefill, setSeenPrefill] = useState(prefillPassword);
  // The last password handed over; the host may clear its prop before the ticket arrives.
  const [handedPassword, setHandedPassword] = useState(prefillPassword);
  const [showPassword, setShowPassword] = useState(false);
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [failedThumbnail, setFailedThumbnail] = useState<string | null>(null);

  if (prefillPassword !== seenPrefill) {
    setSeenPrefill(prefillPassword);
    if (prefillPassword !== "") {
      setPassword(prefillPassword);
      setHandedPassword(prefillPassword);
    }
  }

  const trimmed = ticket.trim();
  const isProtected = hasTicketPassword(trimmed);
  const needsPassword = isProtected && isLocked;
  const canReceive = trimmed !== "" && !isReceiving;
  // A locked ticket is unlocked first (its preview then shows); only a checked ticket is received.
  const ready = canReceive && (needsPassword ? ticketState === "locked" && password !== "" : ticketState === "valid");

  // A password handed over with the ticket (from the inbox) opens it without a
  // press, once; a wrong one shows its message like a typed one.
  useEffect(() => {
    if (!needsPassword || handedPassword === "" || password !== handedPassword) return;
    void onUnlock(handedPassword).then(setPasswordError);
  }, [needsPassword, handedPassword, password, onUnlock]);

  const changeTicket = (text: string) => {
    onTicketChange(text);
    setPassword("");
    setHandedPassword("");
    setPasswordError(null);
  };

  // The password is checked when the user submits, never per keystroke:
  // one check takes a noticeable fraction of a second.
  // Unlocking only opens the ticket: the preview card then shows what it
  // offers and who sends it, and the user connects with a second press.
  const submit = async () => {
    if (!ready || verifying) return;
    if (needsPassword) {
      setVerifying(true);
      let failure: string | null;
      try {
        failure = await onUnlock(password);
      } finally {
        setVerifying(false);
      }
      setPasswordError(failure);
      return;
    }
    onReceive();
  };

  const onTicketKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey) return;
    event.preventDefault();
    void submit();
  };

  const thumbnail = previewMetadata ? thumbnailSource(previewMetadata.thumbnail) : null;
  const thumbnailKey = previewMetadata ? `${previewMetadata.fileName}:${previewMetadata.thumbnail ?? ""}` : "";
  const showPreview = previewMetadata !== null && !needsPassword;

  return (
    <form
      className="flex w-full flex-col gap-4"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <div className="flex flex-col gap-2">
        <label htmlFor={TICKET_FIELD_ID} className="text-xs font-medium tracking-wide text-[var(--text-secondary)]">
          Transfer Code
        </label>
        <textarea
          id={TICKET_FIELD_ID}
          rows={4}
          value={ticket}
          spellCheck={false}
          autoComplete="off"
          placeholder="Paste transfer code here..."
          onChange={(event) => changeTicket(event.target.value)}
          onKeyDown={onTicketKey}
          className="w-full resize-none rounded-xl border bg-[var(--input-bg)] px-3.5 py-3 font-mono text-xs leading-relaxed break-all text-[var(--input-text)] outline-none placeholder:text-[var(--text-muted)] focus:border-[var(--app-primary)]"
          style={{ borderColor: isProtected ? INDIGO_BORDER : "var(--input-border)" }}
        />
      </div>

      {isProtected && trimmed !== "" && (
        <div className="flex flex-col gap-2.5 rounded-xl border p-3.5" style={{ borderColor: INDIGO_BORDER, background: "rgba(91,80,240,0.06)" }}>
          <div className="flex items-center gap-2 text-sm font-semibold text-[var(--text-primary)]">
            <Lock className="size-4 text-[#818cf8]" />
            Password protected transfer
          </div>
          <p className="text-xs text-[var(--text-muted)]">The sender has locked this transfer. Enter the password they gave you.</p>
          <div className="relative">
            <input
              type={showPassword ? "text" : "password"}
              value={password}
              autoComplete="off"
              placeholder="Enter password..."
              aria-label="Password"
              aria-invalid={passwordError !== null}
              onChange={(event) => {
                setPassword(event.target.value);
                setPasswordError(null);
              }}
              className="h-10 w-full rounded-lg border bg-[var(--input-bg)] pr-10 pl-3 text-sm text-[var(--input-text)] outline-none placeholder:text-[var(--text-muted)]"
              style={{ borderColor: passwordError !== null ? "#EF4444" : password !== "" ? INDIGO_BORDER : "var(--input-border)" }}
            />
            <button
              type="button"
              onClick={() => setShowPassword((shown) => !shown)}
              aria-label={showPassword ? "Hide password" : "Show password"}
              className="absolute top-1/2 right-2 -translate-y-1/2 cursor-pointer rounded p-1 text-[var(--text-muted)] hover:text-[var(--text-primary)]"
            >
              {showPassword ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
            </button>
          </div>
          {/* The line keeps its height when empty: nothing below moves as it comes and goes. */}
          <p role="alert" className="min-h-4 text-xs leading-4 text-[#EF4444]">
            {passwordError ?? ""}
          </p>
        </div>
      )}

      {/* One status line under the field, two lines high whether it holds text or not. */}
      <div className="-mt-2 min-h-8 px-1 text-xs leading-4" role="status" data-testid="ticket-status">
        {ticketProblem !== null && trimmed !== "" ? (
          <span className="text-[#EF4444]">{ticketProblem}</span>
        ) : isPreviewLoading && trimmed !== "" && previewMetadata === null ? (
          <span className="flex items-center gap-2 text-[var(--text-muted)]">
            <Loader2 className="size-3.5 animate-spin" />
            Verifying transfer code...
          </span>
        ) : null}
      </div>

      {showPreview && (
        <div
          className="quill-fade-in flex flex-col gap-2.5 rounded-xl border p-3.5"
          style={{ borderColor: "rgba(34,197,94,0.25)", background: "rgba(34,197,94,0.07)" }}
          data-testid="ticket-preview"
        >
          {previewMetadata.deviceName && (
            <div className="flex items-center gap-1.5 text-xs text-[var(--text-secondary)]">
              <DeviceIcon deviceOs={previewMetadata.deviceOs} />
              <span className="truncate">
                {peerText(previewMetadata.deviceName)}
                {previewMetadata.deviceOs && ` · ${peerText(previewMetadata.deviceOs)}`}
              </span>
            </div>
          )}
          <div className="flex items-center gap-3">
            <div className="flex size-10 shrink-0 items-center justify-center overflow-hidden rounded-lg">
              {thumbnail && failedThumbnail !== thumbnailKey ? (
                <img src={thumbnail} alt="" className="size-10 object-cover" onError={() => setFailedThumbnail(thumbnailKey)} />
              ) : (
                <FileTypeIcon mimeType={previewMetadata.mimeType} fileName={previewMetadata.fileName} className="size-10" />
              )}
            </div>
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="truncate text-sm font-semibold text-[var(--text-primary)]" title={peerText(previewTitle(previewMetadata.fileName))}>
                {peerText(previewTitle(previewMetadata.fileName))}
              </span>
              <span className="text-xs text-[var(--text-muted)]">{formatBytes(previewMetadata.size)} · Ready</span>
            </div>
            <ShieldCheck className="size-5 shrink-0 text-[var(--app-accent-green)]" aria-hidden />
          </div>
        </div>
      )}

      <button
        type="submit"
        disabled={!ready || verifying}
        className={cn(
          "flex h-11 w-full items-center justify-center gap-2 rounded-xl text-sm font-semibold transition-all",
          ready
            ? "cursor-pointer bg-gradient-to-r from-[#16A34A] to-[#22C55E] text-white shadow-[0_4px_20px_rgba(34,197,94,0.35)] hover:opacity-95"
            : "cursor-not-allowed bg-[var(--surface-2)] text-[var(--text-muted)]",
        )}
      >
        {verifying ? (
          <>
            <Loader2 className="size-4 animate-spin" />
            Verifying…
          </>
        ) : needsPassword ? (
          <>
            <LockOpen className="size-4" />
            Unlock
          </>
        ) : (
          <>
            <Download className="size-4" />
            Connect & Receive
          </>
        )}
      </button>
    </form>
  );
}

function DeviceIcon({ deviceOs }: { deviceOs: string | undefined }) {
  const Icon = DEVICE_ICONS[deviceKind(deviceOs)];
  return <Icon className="size-3.5 shrink-0" aria-hidden data-testid="device-icon" />;
}
