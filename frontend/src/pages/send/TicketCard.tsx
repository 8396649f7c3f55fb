import { Check, Copy, Lock } from "lucide-react";
import { cn } from "../../lib/format";

export interface TicketCardProps {
  ticket: string;
  copySuccess: boolean;
  onCopyTicket: () => void;
  isPasswordProtected: boolean;
}

export function TicketCard({ ticket, copySuccess, onCopyTicket, isPasswordProtected }: TicketCardProps) {
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <span className="text-xs font-semibold tracking-wider text-[var(--text-muted)] uppercase">Transfer Code</span>
        {isPasswordProtected && (
          <span className="flex items-center gap-1 rounded-full bg-[var(--nav-active-bg)] px-2 py-0.5 text-[11px] font-medium text-[var(--nav-active-color)]">
            <Lock className="size-3" /> Password protected
          </span>
        )}
      </div>
      <div className="relative rounded-xl border border-[var(--border-subtle)] bg-[var(--input-bg)] p-3 pr-12">
        <p className="font-mono text-xs leading-relaxed break-all text-[var(--text-secondary)] select-all" data-testid="ticket-text">
          {ticket}
        </p>
        <button
          type="button"
          aria-label="Copy transfer code"
          onClick={onCopyTicket}
          className={cn(
            "absolute top-2 right-2 flex size-8 cursor-pointer items-center justify-center rounded-lg transition-colors",
            copySuccess ? "bg-green-500 text-white" : "bg-[var(--surface-2)] text-[var(--text-secondary)] hover:bg-[var(--nav-active-bg)]",
          )}
        >
          {copySuccess ? <Check className="size-4" /> : <Copy className="size-4" />}
        </button>
      </div>
      <p className="text-xs text-[var(--text-muted)]">
        {isPasswordProtected ? "Receiver must enter the password you set to connect" : "Share this code with the recipient to begin the transfer"}
      </p>
    </div>
  );
}
