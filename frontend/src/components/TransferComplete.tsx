import { Check, RotateCcw, X } from "lucide-react";
import { summarizeCompletion, type TransferMetadata } from "../lib/completion";
import { cn } from "../lib/format";
import { trackTransferComplete } from "../lib/usageCounter";

export interface TransferCompleteProps {
  metadata: TransferMetadata;
  onDone: () => void;
}

/** The summary card that replaces a transfer's progress once it has ended. */
export function TransferComplete({ metadata, onDone }: TransferCompleteProps) {
  const summary = summarizeCompletion(metadata);

  const handleDone = () => {
    if (summary.countsAsSend) trackTransferComplete(metadata.fileSize, "sender", metadata.duration);
    onDone();
  };

  return (
    <div className="quill-slide-up flex w-full flex-col items-center gap-5 text-center">
      <div
        className={cn(
          "flex size-14 items-center justify-center rounded-2xl",
          summary.stopped ? "bg-red-500/15 text-red-500" : "bg-green-500/15 text-green-500 shadow-[0_0_24px_var(--app-accent-green-glow)]",
        )}
        data-testid="completion-mark"
        data-stopped={summary.stopped}
      >
        {summary.stopped ? <X className="size-7" strokeWidth={2.5} /> : <Check className="size-7" strokeWidth={2.5} />}
      </div>

      <div className="flex flex-col gap-1">
        <h2 className="text-lg font-semibold text-[var(--text-primary)]">{summary.title}</h2>
        <p className="text-sm text-[var(--text-muted)]">{summary.subtitle}</p>
      </div>

      <dl className="w-full overflow-hidden rounded-xl border border-[var(--border-subtle)] text-sm">
        {summary.rows.map((row, index) => (
          <div
            key={row.label}
            className={cn(
              "flex items-center justify-between gap-4 px-4 py-2.5",
              index % 2 === 0 ? "bg-[var(--surface-1)]" : "bg-transparent",
              index > 0 && "border-t border-[var(--border-subtle)]",
            )}
          >
            <dt className="shrink-0 text-[var(--text-muted)]">{row.label}</dt>
            <dd className="max-w-[55%] truncate text-right font-medium text-[var(--text-primary)]" title={row.value}>
              {row.value}
            </dd>
          </div>
        ))}
      </dl>

      <button
        type="button"
        onClick={handleDone}
        className="flex h-11 w-full cursor-pointer items-center justify-center gap-2 rounded-xl bg-gradient-to-r from-[#5B50F0] to-[#7C3AED] font-semibold text-white transition-opacity hover:opacity-90"
      >
        <RotateCcw className="size-4" />
        New Transfer
      </button>
    </div>
  );
}
