import { useEffect } from "react";
import { fixed, formatBytes, formatRate } from "../lib/format";
import { useTranslation } from "../lib/i18n-react";
import { useLayoutBoundary } from "../lib/useLayoutBoundary";
import { formatEta, type TransferProgress } from "../lib/progress";
import { noteProgressGone, noteProgressMoved } from "../stores/progressMotion";
import { PingDot } from "./PingDot";

export function clampPercentage(percentage: number): number {
  if (!Number.isFinite(percentage)) return 0;
  return Math.min(Math.max(percentage, 0), 100);
}

/** One running transfer: percentage, bar, bytes, rate and, when known, the time left. */
export function TransferProgressCard({ progress }: { progress: TransferProgress }) {
  const { t } = useTranslation();
  const p = clampPercentage(progress.percentage);
  const complete = p >= 100;
  const moving = p > 0 && p < 100;
  // What the user sees of the progress: while it changes, the transfer shows itself running.
  // Reaching the end is the progress standing still like any other: the
  // halos wake once it has stood still a while (a long "Saving…"), not at
  // once, which for a short save would only redraw the window at its full
  // frame rate for a pulse hardly begun.
  const shown = moving ? `${fixed(p, 1)} ${formatBytes(progress.bytesTransferred)}` : "";
  useEffect(() => {
    if (shown !== "") noteProgressMoved();
  }, [shown]);
  useEffect(() => noteProgressGone, []);
  const boundary = useLayoutBoundary<HTMLDivElement>();

  return (
    <div ref={boundary} className="flex w-full flex-col gap-2.5 whitespace-nowrap" data-testid="transfer-progress">
      <div className="flex items-center justify-between">
        <div className="flex items-center gap-2">
          {moving && <PingDot haloClassName="bg-indigo-400" dotClassName="bg-indigo-500" testId="progress-dot" />}
          <span className="text-xs font-semibold tracking-wider text-[var(--app-primary)] uppercase">{complete ? "Complete" : "Transferring"}</span>
        </div>
        <span className="font-semibold text-[var(--text-primary)] tabular-nums">
          {fixed(p, 1)}
          <span className="ml-0.5 text-xs text-[var(--text-muted)]">%</span>
        </span>
      </div>

      {/* The bar follows each redraw of the progress without easing between
          them: an easing that restarts with every redraw, or a glow that
          pulses, keeps the window drawing at its full frame rate for the
          whole transfer, which costs a window drawn without a GPU more than
          the download itself. */}
      <div className="h-1.5 w-full overflow-hidden rounded-full bg-[var(--surface-2)]">
        <div
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={p}
          className="h-full rounded-full"
          style={{
            width: `${p}%`,
            background: complete ? "linear-gradient(90deg, #16A34A, #22C55E)" : "linear-gradient(90deg, #5B50F0, #7C3AED, #a78bfa)",
            boxShadow: complete ? "0 0 10px #22c55e80" : "0 0 6px #5b50f080",
          }}
        />
      </div>

      <div className="flex items-center justify-between gap-3 text-xs text-[var(--text-muted)] tabular-nums">
        <span>
          {formatBytes(progress.bytesTransferred)} / {formatBytes(progress.totalBytes)}
        </span>
        <span className="flex items-center gap-2">
          <span>{formatRate(progress.speedBps)}</span>
          {progress.etaSeconds !== undefined && (
            <span>
              {t("common:transfer.eta")} {formatEta(progress.etaSeconds)}
            </span>
          )}
        </span>
      </div>
    </div>
  );
}
