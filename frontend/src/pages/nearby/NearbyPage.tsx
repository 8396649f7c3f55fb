import { Layers, List, RefreshCw, Send } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/format";
import { capitalizeWords, deviceCountText, lastSeenLabel } from "../../lib/nearby/text";
import type { NearbyPeer } from "../../lib/nearby/types";
import { useSendSheetStore } from "../../stores/nearbySend";
import { useNearbyPeersStore } from "../../stores/nearbyScan";
import { OsIcon } from "./OsIcon";
import { SendSheet } from "./SendSheet";
import { TossView } from "./TossView";
import { useLocalNetwork } from "../layout/useConnectivity";
import { usePeerScanning } from "./usePeerScanning";
import { peerText } from "../../lib/peerText";

type View = "list" | "toss";

/** The "nearby" section: devices on the same network, and offers to them. */
export function NearbyPage() {
  const { peers, initialLoading, refreshing, scan } = useNearbyPeersStore();
  const [view, setView] = useState<View>("list");
  usePeerScanning(useNearbyPeersStore);
  const scanning = initialLoading || refreshing;
  // Green only with someone there and a local network known to be up (nearby
  // devices need no internet).
  const network = useLocalNetwork();
  const found = peers.length > 0 && network === true;

  return (
    <div className="flex h-full min-h-0 flex-col gap-4">
      <div className="flex items-center gap-3">
        <div className="flex min-w-0 flex-1 items-center gap-2 text-sm text-muted-foreground">
          {refreshing ? (
            <RefreshCw className="size-3.5 animate-spin text-[var(--app-primary)]" aria-hidden />
          ) : (
            // Otherwise the dot is a quiet grey.
            <span className="relative flex size-2.5" data-testid="nearby-dot" data-found={found}>
              {found && <span className="absolute inline-flex size-full animate-ping rounded-full bg-[var(--app-accent-green)] opacity-60" />}
              <span className={cn("relative inline-flex size-2.5 rounded-full", found ? "bg-[var(--app-accent-green)]" : "bg-[var(--text-muted)]")} />
            </span>
          )}
          <span>{scanning ? "Scanning…" : deviceCountText(peers.length)}</span>
        </div>
        <div className="flex rounded-lg border border-border p-0.5" role="group" aria-label="View">
          {(
            [
              ["list", List, "List view"],
              ["toss", Layers, "Toss view"],
            ] as const
          ).map(([id, Icon, label]) => (
            <button
              key={id}
              type="button"
              aria-label={label}
              aria-pressed={view === id}
              onClick={() => setView(id)}
              className={cn(
                "rounded-md p-1.5 text-muted-foreground transition-colors hover:text-foreground",
                view === id && "bg-[var(--nav-active-bg)] text-[var(--app-primary)]",
              )}
            >
              <Icon className="size-4" />
            </button>
          ))}
        </div>
        <Button variant="outline" size="sm" disabled={scanning} onClick={() => void scan(true)}>
          <RefreshCw className={cn("size-3.5", refreshing && "animate-spin")} />
          {refreshing ? "Refreshing…" : "Refresh"}
        </Button>
      </div>

      {view === "list" ? <DeviceList peers={peers} scanning={scanning} refreshing={refreshing} onRetry={() => void scan(true)} /> : <TossView peers={peers} />}
      <SendSheet />
    </div>
  );
}

function DeviceList({ peers, scanning, refreshing, onRetry }: { peers: NearbyPeer[]; scanning: boolean; refreshing: boolean; onRetry: () => void }) {
  const open = useSendSheetStore((s) => s.open);
  const now = useNowSeconds();
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto">
      <p className="text-sm text-muted-foreground">Tap a device to send files or folders directly — no ticket, no internet. Same Wi-Fi only.</p>
      {scanning ? (
        <div className="flex flex-col gap-2" aria-busy>
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-16 animate-pulse rounded-xl bg-muted" />
          ))}
        </div>
      ) : peers.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-xl border border-dashed border-border px-6 py-10 text-center">
          <p className="font-medium">No devices found</p>
          <p className="text-sm text-muted-foreground">Make sure other devices are on the same Wi-Fi and have QuillFerry open.</p>
          <Button variant="outline" size="sm" className="mt-2" disabled={refreshing} onClick={onRetry}>
            Try again
          </Button>
        </div>
      ) : (
        <ul className="flex flex-col gap-2">
          {peers.map((peer) => (
            <li key={peer.id}>
              <button
                type="button"
                onClick={() => open(peer)}
                className="flex w-full items-center gap-3 rounded-xl border border-border bg-card px-4 py-3 text-left transition-colors hover:border-[var(--app-primary)] hover:bg-accent"
              >
                <span className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-[var(--nav-active-bg)] text-[var(--app-primary)]">
                  <OsIcon os={peer.os} className="size-5" />
                </span>
                <span className="min-w-0 flex-1">
                  <span className="block truncate font-medium">{peerText(peer.name)}</span>
                  <span className="block truncate text-xs text-muted-foreground">{capitalizeWords(`${peerText(peer.os)} · ${lastSeenLabel(peer.lastSeen, now)}`)}</span>
                </span>
                <span className="size-2 animate-pulse rounded-full bg-[var(--app-accent-green)]" aria-hidden />
                <Send className="size-4 text-muted-foreground" aria-hidden />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The clock in Unix seconds, moving on every few seconds so the "seen" labels age. */
function useNowSeconds(): number {
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now() / 1000), 5000);
    return () => clearInterval(timer);
  }, []);
  return now;
}
