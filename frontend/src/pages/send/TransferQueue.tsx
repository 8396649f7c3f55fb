import { CircleAlert, CircleCheck, File, FolderOpen, List, Loader2, X } from "lucide-react";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/format";
import type { QueueItem } from "../../lib/sendQueue";
import { openDialog } from "../../lib/shell/dialog";
import { useSendQueueStore } from "../../stores/sendQueue";

const STATUS_WORD: Record<QueueItem["status"], string> = { active: "Sending…", done: "Done", queued: "Queued", failed: "Failed" };

function StatusIcon({ status }: { status: QueueItem["status"] }) {
  if (status === "active") return <Loader2 className="size-3.5 animate-spin text-[var(--app-primary)]" />;
  if (status === "done") return <CircleCheck className="size-3.5 text-[#22C55E]" />;
  if (status === "failed") return <CircleAlert className="size-3.5 text-[var(--app-destructive)]" />;
  return <List className="size-3.5 text-[var(--text-muted)]" />;
}

async function pick(directory: boolean): Promise<string | null> {
  try {
    return await openDialog({ directory, multiple: false });
  } catch {
    // A dialog that cannot open adds nothing; the panel has nothing to report.
    return null;
  }
}

/** Further items to send one after another; the Send page moves the queue along. */
export function TransferQueue() {
  const { items, add, remove, clearDone } = useSendQueueStore();
  const addPicked = async (directory: boolean) => {
    const path = await pick(directory);
    if (path) add(path);
  };

  return (
    <div className="flex flex-col gap-2 rounded-xl border border-[var(--border-subtle)] p-3">
      <div className="flex items-center gap-2">
        <List className="size-4 text-[var(--text-muted)]" />
        <span className="flex-1 text-sm font-medium text-[var(--text-primary)]">Transfer Queue</span>
        {items.some((item) => item.status === "done") && (
          <Button variant="ghost" size="xs" onClick={clearDone}>
            Clear done
          </Button>
        )}
        <Button variant="outline" size="xs" onClick={() => void addPicked(false)}>
          <File className="size-3.5" /> File
        </Button>
        <Button variant="outline" size="xs" onClick={() => void addPicked(true)}>
          <FolderOpen className="size-3.5" /> Folder
        </Button>
      </div>
      {items.length === 0 ? (
        <p className="text-xs text-[var(--text-muted)]">Add files to queue — they'll send one after another</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {items.map((item) => (
            <li key={item.id} className="flex items-center gap-2 rounded-lg bg-[var(--surface-1)] px-2.5 py-1.5 text-xs">
              <StatusIcon status={item.status} />
              <span
                className={cn(
                  "min-w-0 flex-1 truncate",
                  item.status === "active" ? "text-[var(--app-primary)]" : item.status === "done" ? "text-[var(--text-muted)]" : "text-[var(--text-secondary)]",
                )}
                title={item.path}
              >
                {item.name}
              </span>
              <span className="shrink-0 text-[var(--text-muted)]">{STATUS_WORD[item.status]}</span>
              {item.status !== "active" && (
                <button type="button" aria-label={`Remove ${item.name}`} className="cursor-pointer text-[var(--text-muted)] hover:text-[var(--app-destructive)]" onClick={() => remove(item.id)}>
                  <X className="size-3.5" />
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
