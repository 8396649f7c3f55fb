import { Users } from "lucide-react";
import { TransferProgressCard } from "../../components/TransferProgressCard";
import { Switch } from "../../components/ui/switch";
import { cn } from "../../lib/format";
import type { TransferProgress } from "../../lib/progress";
import { sharingName, sharingPrefix } from "../../lib/sendView";
import { hasTicketPassword } from "../../lib/ticketPassword";
import type { PathType } from "../../stores/transfer";
import { ShareActions } from "./ShareActions";
import { TicketCard } from "./TicketCard";
import { useFolderProgress } from "./useFolderProgress";

export interface SharingViewProps {
  selectedPath: string | null;
  selectedPaths: string[];
  pathType: PathType;
  ticket: string | null;
  copySuccess: boolean;
  transferProgress: TransferProgress | null;
  isTransporting: boolean;
  isBroadcastMode: boolean;
  currentFileIndex: number;
  totalFileCount: number;
  onCopyTicket: () => void;
  onSetBroadcast: (value: boolean) => void;
  transferPassword?: string;
}

const ZERO: TransferProgress = { bytesTransferred: 0, totalBytes: 0, speedBps: 0, percentage: 0 };

/** A share waiting for its receiver or moving bytes: the ticket, how to pass it on, the progress. */
export function SharingView(props: SharingViewProps) {
  const { selectedPath, selectedPaths, pathType, ticket, transferProgress, isTransporting, isBroadcastMode, currentFileIndex, totalFileCount } = props;
  const single = !isBroadcastMode;
  const folderRecord = useFolderProgress(transferProgress, pathType === "directory" && isTransporting && single);
  const name = sharingName(selectedPaths, selectedPath, currentFileIndex, totalFileCount);
  const progress = single && isTransporting ? (folderRecord ?? transferProgress ?? ZERO) : null;

  return (
    <div className="flex flex-col gap-5">
      {name !== null && (
        <div className="flex items-center gap-2.5 rounded-xl bg-[var(--surface-1)] px-3 py-2.5">
          <span
            className={cn("size-2 shrink-0 rounded-full", isTransporting ? "bg-[#22C55E]" : "bg-[var(--app-primary)]")}
            style={{ animation: "quill-pulse 1.5s ease-in-out infinite" }}
          />
          <span className="min-w-0 flex-1 truncate text-sm text-[var(--text-primary)]">
            <span className="text-[var(--text-muted)]">{sharingPrefix(currentFileIndex, totalFileCount)}</span>
            {name}
          </span>
          <span
            className={cn(
              "shrink-0 rounded-full px-2 py-0.5 text-[11px] font-medium",
              isTransporting ? "bg-green-500/15 text-green-700 dark:text-[#4ADE80]" : "bg-[var(--nav-active-bg)] text-[var(--nav-active-color)]",
            )}
          >
            {isTransporting ? "Transferring" : "Awaiting connection..."}
          </span>
        </div>
      )}

      {(!isTransporting || isBroadcastMode) && ticket && (
        <div className="flex flex-col gap-3">
          <TicketCard ticket={ticket} copySuccess={props.copySuccess} onCopyTicket={props.onCopyTicket} isPasswordProtected={hasTicketPassword(ticket)} />
          <ShareActions ticket={ticket} fileName={name ?? undefined} transferPassword={props.transferPassword} />
        </div>
      )}

      {progress && <TransferProgressCard progress={progress} />}

      <div className="flex items-center gap-3 rounded-xl border border-[var(--border-subtle)] px-3 py-2.5">
        <Users className="size-4 shrink-0" style={{ color: isBroadcastMode ? "#22C55E" : "var(--text-muted)" }} />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium text-[var(--text-primary)]">Multi-receive</div>
          <div className="text-xs text-[var(--text-muted)]">{isBroadcastMode ? "Multiple people can receive with this ticket" : "One person only"}</div>
        </div>
        <Switch checked={isBroadcastMode} onCheckedChange={props.onSetBroadcast} aria-label="Multi-receive" className="data-[state=checked]:bg-[#22C55E]" />
      </div>

      <p className="text-center text-xs text-[var(--text-muted)]">Keep QuillFerry open while the transfer is in progress</p>
    </div>
  );
}
