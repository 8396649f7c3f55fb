import { Check, File, Folder, FolderOpen, Upload, X } from "lucide-react";
import { useEffect } from "react";
import { Button } from "../../components/ui/button";
import { Sheet, SheetContent, SheetDescription, SheetTitle } from "../../components/ui/sheet";
import { cn, formatBytes } from "../../lib/format";
import { capitalizeWords, itemCountText, offerName } from "../../lib/nearby/text";
import type { NearbyItemType } from "../../lib/nearby/types";
import { openDialog } from "../../lib/shell/dialog";
import { onDragDropEvent } from "../../lib/shell/dragDrop";
import { useSendSheetStore } from "../../stores/nearbySend";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";
import { OsIcon } from "./OsIcon";
import { peerText } from "../../lib/peerText";

async function browse(directory: boolean, add: (paths: string[], type: NearbyItemType) => void) {
  try {
    const picked = await openDialog({ multiple: true, directory });
    if (picked && picked.length > 0) add(picked, directory ? "folder" : "file");
  } catch {
    // A dialog that fails is as good as one cancelled.
  }
}

/** The send sheet of the selected device: pick items, offer them, follow the offer. */
export function SendSheet() {
  const s = useSendSheetStore();
  const deviceName = useAppSettingStore((state) => effectiveDeviceName(state.deviceName));
  const peer = s.selectedPeer;
  const busy = s.phase === "preparing" || s.phase === "sending";
  const open = peer !== null;

  // Files dropped anywhere on the window while the sheet is open join the list.
  useEffect(() => {
    if (!open) return;
    const { addPaths, setDragOver } = useSendSheetStore.getState();
    const stop = onDragDropEvent((event) => {
      if (event.type === "enter" || event.type === "over") setDragOver(true);
      else if (event.type === "leave") setDragOver(false);
      else {
        setDragOver(false);
        if (event.paths.length > 0) addPaths(event.paths, "file");
      }
    });
    return () => {
      stop();
      setDragOver(false);
    };
  }, [open]);

  return (
    <Sheet open={open} onOpenChange={(next) => !next && s.close()}>
      <SheetContent side="bottom" showCloseButton={false} className="mx-auto max-w-xl rounded-t-2xl" aria-describedby={undefined}>
        {peer && (
          <div className="flex flex-col gap-4 overflow-y-auto p-5">
            <div className="flex items-center gap-3">
              <span className="flex size-10 items-center justify-center rounded-lg bg-[var(--nav-active-bg)] text-[var(--app-primary)]">
                <OsIcon os={peer.os} className="size-5" />
              </span>
              <div className="min-w-0 flex-1">
                <SheetTitle className="truncate">{peerText(peer.name)}</SheetTitle>
                <SheetDescription className="truncate text-xs">{capitalizeWords(`${peerText(peer.os)} · ${peer.ip}`)}</SheetDescription>
              </div>
              {!busy && (
                <button type="button" aria-label="Close" onClick={s.close} className="rounded-md p-1 text-muted-foreground hover:bg-accent hover:text-foreground">
                  <X className="size-4" />
                </button>
              )}
            </div>

            {s.phase === "done" ? (
              <div className="flex flex-col items-center gap-2 py-4 text-center">
                <span className="flex size-12 items-center justify-center rounded-full bg-[var(--app-accent-green)] text-white">
                  <Check className="size-6" />
                </span>
                <p className="font-semibold">Transfer complete</p>
                <p className="text-sm break-all text-muted-foreground">
                  {s.sentName} sent to {peerText(peer.name)}
                </p>
                <div className="mt-2 flex gap-2">
                  <Button variant="outline" onClick={s.sendMore}>
                    Send more
                  </Button>
                  <Button onClick={s.close}>Done</Button>
                </div>
              </div>
            ) : busy ? (
              <div className="flex flex-col gap-3 py-2">
                <div className="flex items-center gap-2 text-sm">
                  <span className="size-2.5 animate-pulse rounded-full bg-[var(--app-primary)]" />
                  <span className="flex-1">{s.phase === "preparing" ? "Preparing transfer…" : `Sending to ${peerText(peer.name)}…`}</span>
                  {s.speed > 0 && <span className="text-xs text-muted-foreground">{formatBytes(s.speed)}/s</span>}
                </div>
                {s.phase === "sending" && (
                  <>
                    <div className="h-2 overflow-hidden rounded-full bg-muted">
                      <div className="h-full rounded-full bg-[var(--app-primary)] transition-[width]" style={{ width: `${s.percent}%` }} />
                    </div>
                    <div className="flex justify-between gap-2 text-xs text-muted-foreground">
                      <span className="truncate">{offerName(s.items)}</span>
                      <span>{Math.round(s.percent)}%</span>
                    </div>
                  </>
                )}
                <Button variant="outline" onClick={s.cancel}>
                  Cancel
                </Button>
              </div>
            ) : (
              <>
                <div
                  className={cn(
                    "flex flex-col items-center gap-1 rounded-xl border-2 border-dashed border-border px-4 py-6 text-sm text-muted-foreground transition-colors",
                    s.dragOver && "border-[var(--app-primary)] bg-[var(--nav-active-bg)] text-foreground",
                  )}
                >
                  <Upload className="size-5" aria-hidden />
                  {s.dragOver ? "Drop to add" : "Drop files or folders here"}
                </div>
                {s.items.length > 0 && (
                  <div className="flex flex-col gap-1">
                    <div className="flex items-center justify-between text-xs text-muted-foreground">
                      <span>{itemCountText(s.items.length)}</span>
                      <button type="button" className="hover:text-foreground" onClick={s.clearItems}>
                        Clear all
                      </button>
                    </div>
                    <ul className="flex max-h-40 flex-col gap-1 overflow-y-auto">
                      {s.items.map((item) => (
                        <li key={item.path} className="flex items-center gap-2 rounded-lg bg-muted px-3 py-1.5 text-sm">
                          {item.type === "folder" ? <Folder className="size-4 shrink-0" /> : <File className="size-4 shrink-0" />}
                          <span className="min-w-0 flex-1 truncate" title={item.path}>
                            {item.name}
                          </span>
                          <button type="button" aria-label={`Remove ${item.name}`} onClick={() => s.removeItem(item.path)} className="text-muted-foreground hover:text-foreground">
                            <X className="size-3.5" />
                          </button>
                        </li>
                      ))}
                    </ul>
                  </div>
                )}
                <div className="flex gap-2">
                  <Button variant="outline" className="flex-1" onClick={() => void browse(false, s.addPaths)}>
                    <File className="size-4" />
                    Browse Files
                  </Button>
                  <Button variant="outline" className="flex-1" onClick={() => void browse(true, s.addPaths)}>
                    <FolderOpen className="size-4" />
                    Browse Folder
                  </Button>
                </div>
                {s.error && <p className="rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm break-words text-destructive">{s.error}</p>}
                <Button size="lg" disabled={s.items.length === 0} onClick={() => s.send(deviceName)}>
                  Send to {peerText(peer.name)}
                </Button>
                <p className="text-center text-xs text-muted-foreground">Direct transfer — no internet needed · Same Wi-Fi only</p>
              </>
            )}
          </div>
        )}
      </SheetContent>
    </Sheet>
  );
}
