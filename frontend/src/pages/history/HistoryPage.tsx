import { ArrowDownLeft, ArrowUpRight, BarChart3, CircleCheck, CircleX, Search, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/format";
import { ageText, filterRecords, HISTORY_FILTERS, historyHeader, historyStats, recordDetail, statusText, type HistoryFilter } from "../../lib/history";
import { useHistoryStore, type TransferRecord } from "../../stores/history";
import { peerText } from "../../lib/peerText";

function DirectionIcon({ direction }: { direction: TransferRecord["direction"] }) {
  const sent = direction === "sent";
  const Icon = sent ? ArrowUpRight : ArrowDownLeft;
  return (
    <div className={cn("flex size-9 shrink-0 items-center justify-center rounded-xl", sent ? "bg-violet-500/15" : "bg-green-500/15")}>
      <Icon className="size-4" style={{ color: sent ? "#a5b4fc" : "#4ADE80" }} aria-label={sent ? "Sent" : "Received"} />
    </div>
  );
}

function HistoryRow({ record, now }: { record: TransferRecord; now: number }) {
  const done = record.status === "completed";
  return (
    <li className="flex items-center gap-3 rounded-xl bg-[var(--surface-1)] px-3 py-2.5">
      <DirectionIcon direction={record.direction} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium text-[var(--text-primary)]" title={peerText(record.fileName)}>
          {peerText(record.fileName)}
        </div>
        <div className="truncate text-xs text-[var(--text-muted)]">{recordDetail(record)}</div>
      </div>
      <div className="flex shrink-0 flex-col items-end gap-0.5 text-xs">
        <span className="flex items-center gap-1 font-medium" style={{ color: done ? "#22C55E" : "#EF4444" }} title={record.failure}>
          {done ? <CircleCheck className="size-3.5" /> : <CircleX className="size-3.5" />}
          {statusText(record)}
        </span>
        <span className="text-[var(--text-muted)]">{ageText(record.timestamp, now)}</span>
      </div>
    </li>
  );
}

/** The current time, refreshed now and then so ages move on while the page is open. */
function useNow(everyMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), everyMs);
    return () => window.clearInterval(timer);
  }, [everyMs]);
  return now;
}

/** The History section: the device's last transfers with search, filters and statistics. */
export function HistoryPage() {
  const records = useHistoryStore((state) => state.records);
  const clearHistory = useHistoryStore((state) => state.clearHistory);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<HistoryFilter>("all");
  const [showStats, setShowStats] = useState(false);
  const shown = useMemo(() => filterRecords(records, filter, search), [records, filter, search]);
  const stats = useMemo(() => historyStats(records), [records]);
  const now = useNow(30_000);

  if (records.length === 0) {
    return (
      <div className="quill-fade-in flex flex-col items-center justify-center gap-3 py-16 text-center">
        <div className="flex size-14 items-center justify-center rounded-2xl bg-[var(--surface-2)]">
          <ArrowUpRight className="size-6 text-[var(--text-muted)]" />
        </div>
        <p className="font-medium text-[var(--text-primary)]">No transfers yet</p>
        <p className="text-sm text-[var(--text-muted)]">Sent and received files will appear here</p>
      </div>
    );
  }

  return (
    <div className="quill-fade-in flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <span className="text-sm text-[var(--text-secondary)]">{historyHeader(shown.length, records.length)}</span>
        <div className="flex gap-1.5">
          <Button
            size="sm"
            variant="ghost"
            aria-pressed={showStats}
            onClick={() => setShowStats((open) => !open)}
            className={cn(showStats && "bg-[var(--nav-active-bg)] text-[var(--nav-active-color)]")}
          >
            <BarChart3 className="size-3.5" />
            Stats
          </Button>
          <Button size="sm" variant="ghost" onClick={clearHistory}>
            <Trash2 className="size-3.5" />
            Clear
          </Button>
        </div>
      </div>

      {showStats && (
        <div className="quill-slide-up grid grid-cols-4 gap-2" data-testid="history-stats">
          {(
            [
              [stats.total, "Total"],
              [stats.sent, "Sent"],
              [stats.received, "Received"],
              [stats.avgSpeed, "Avg speed"],
            ] as const
          ).map(([value, label]) => (
            <div key={label} className="flex flex-col items-center rounded-xl bg-[var(--surface-1)] px-2 py-2.5">
              <span className="text-sm font-semibold text-[var(--text-primary)]">{value}</span>
              <span className="text-xs text-[var(--text-muted)]">{label}</span>
            </div>
          ))}
        </div>
      )}

      <div className="relative">
        <Search className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-[var(--text-muted)]" />
        <input
          type="text"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          placeholder="Search by file name…"
          className="h-9 w-full rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] pr-9 pl-9 text-sm text-[var(--input-text)] outline-none focus:border-[var(--app-primary)]"
        />
        {search !== "" && (
          <button
            type="button"
            aria-label="Clear search"
            onClick={() => setSearch("")}
            className="absolute top-1/2 right-2 -translate-y-1/2 cursor-pointer rounded p-1 text-[var(--text-muted)] hover:text-[var(--text-primary)]"
          >
            <X className="size-3.5" />
          </button>
        )}
      </div>

      <div className="flex gap-1.5" role="group" aria-label="Filter">
        {HISTORY_FILTERS.map((name) => (
          <button
            key={name}
            type="button"
            aria-pressed={filter === name}
            onClick={() => setFilter(name)}
            className={cn(
              "cursor-pointer rounded-full px-3 py-1 text-xs font-medium capitalize transition-colors",
              filter === name ? "bg-[var(--app-primary)] text-white" : "bg-[var(--surface-1)] text-[var(--text-secondary)] hover:bg-[var(--surface-2)]",
            )}
          >
            {name}
          </button>
        ))}
      </div>

      {shown.length === 0 ? (
        <p className="py-8 text-center text-sm text-[var(--text-muted)]">No results</p>
      ) : (
        <ul className="flex flex-col gap-1.5">
          {shown.map((record) => (
            <HistoryRow key={record.id} record={record} now={now} />
          ))}
        </ul>
      )}
    </div>
  );
}
