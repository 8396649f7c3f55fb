import * as Dialog from "@radix-ui/react-dialog";
import { Check, Smartphone, X } from "lucide-react";
import { useRef } from "react";
import { Button } from "../../components/ui/button";
import { formatBytes } from "../../lib/format";
import { useNearbyInboxStore } from "../../stores/nearbyInbox";
import { peerText } from "../../lib/peerText";

/**
 * The card of an offer from a nearby device: accept, decline, follow the
 * receive. It is not modal: it sits in a corner, takes no focus and no clicks
 * from the page, so that offers a user does not want cannot keep them from the
 * rest of the window. Later offers wait behind it, one at a time.
 */
export function NearbyRequestDialog() {
  const request = useNearbyInboxStore((s) => s.requests[0]);
  const waiting = useNearbyInboxStore((s) => s.requests.length - 1);
  const dialog = useNearbyInboxStore((s) => s.dialog);
  const card = useRef<HTMLDivElement>(null);
  const { accept, decline, cancelTransfer, closeRequest } = useNearbyInboxStore.getState();
  if (!request) return null;

  const receivingView = dialog.accepted && !dialog.done;
  const shownName = peerText(dialog.preview?.fileName ?? "");
  const shownSize = dialog.preview?.size ?? 0;
  const senderIp = request.senderIp;

  return (
    <Dialog.Root open modal={false} onOpenChange={(open) => !open && closeRequest()}>
      <Dialog.Portal>
        <Dialog.Content
          ref={card}
          className="quill-slide-up fixed right-4 bottom-4 z-50 flex w-[calc(100%-2rem)] max-w-[320px] flex-col gap-4 rounded-2xl border border-border bg-popover p-5 text-popover-foreground shadow-xl"
          aria-describedby={undefined}
          onOpenAutoFocus={(event) => event.preventDefault()}
          onCloseAutoFocus={(event) => event.preventDefault()}
          // Escape declines only from inside the card, never while typing elsewhere.
          onEscapeKeyDown={(event) => {
            if (dialog.receiving || !card.current?.contains(document.activeElement)) event.preventDefault();
          }}
          onInteractOutside={(event) => event.preventDefault()}
        >
          {dialog.done ? (
            <div className="flex flex-col items-center gap-2 text-center">
              <span className="flex size-12 items-center justify-center rounded-full bg-[var(--app-accent-green)] text-white">
                <Check className="size-6" />
              </span>
              <Dialog.Title className="text-lg font-semibold">Received!</Dialog.Title>
              <p className="text-sm break-all text-muted-foreground">
                {shownName || "File from nearby"} saved to {dialog.savedTo}
              </p>
              <Button className="mt-2 w-full" onClick={closeRequest}>
                Done
              </Button>
            </div>
          ) : receivingView ? (
            <div className="flex flex-col gap-3">
              <div>
                <Dialog.Title className="truncate font-semibold" title={shownName}>
                  {shownName || "Incoming file"}
                </Dialog.Title>
                <p className="truncate text-xs text-muted-foreground">
                  from {peerText(request.senderName)}
                  {senderIp && ` (${senderIp})`}
                  {shownSize > 0 && ` · ${formatBytes(shownSize)}`}
                </p>
              </div>
              {dialog.speed > 0 && <p className="text-xs text-muted-foreground">{formatBytes(dialog.speed)}/s</p>}
              <div className="flex items-center gap-2 text-sm">
                <span className="size-2 animate-pulse rounded-full bg-[var(--app-accent-green)]" />
                <span className="flex-1">Receiving…</span>
                <span>{Math.round(dialog.percent)}%</span>
              </div>
              <div className="h-2 overflow-hidden rounded-full bg-muted">
                <div className="h-full rounded-full bg-[var(--app-accent-green)] transition-[width]" style={{ width: `${dialog.percent}%` }} />
              </div>
              {dialog.error ? (
                <>
                  <p className="rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">{dialog.error}</p>
                  <Button variant="outline" onClick={closeRequest}>
                    Close
                  </Button>
                </>
              ) : dialog.receiving && !dialog.cancellable ? (
                // Another receive started after this one; cancelling would abort that one instead.
                <Button variant="outline" onClick={cancelTransfer}>
                  Close
                </Button>
              ) : (
                <Button variant="destructive" disabled={!dialog.receiving} onClick={cancelTransfer}>
                  Cancel Transfer
                </Button>
              )}
            </div>
          ) : (
            <div className="flex flex-col gap-4">
              <div className="flex items-start gap-2">
                <div className="flex-1">
                  <Dialog.Title className="font-semibold">Incoming file</Dialog.Title>
                  <Dialog.Description className="text-xs text-muted-foreground">Review and accept or decline</Dialog.Description>
                </div>
                <button
                  type="button"
                  aria-label={dialog.declineError ? "Close" : "Decline and close"}
                  disabled={dialog.declining}
                  onClick={dialog.declineError ? closeRequest : () => void decline()}
                  className="rounded-md p-1 text-muted-foreground hover:bg-accent hover:text-foreground"
                >
                  <X className="size-4" />
                </button>
              </div>
              <div className="flex flex-col items-center gap-1 text-center">
                {/* Drawn, not the phone emoji: a system without a colour emoji font shows an empty box for it. */}
                <span className="mb-1 flex size-14 items-center justify-center rounded-full bg-[var(--nav-active-bg)] text-[var(--app-primary)]" aria-hidden>
                  <Smartphone className="size-7" />
                </span>
                <p className="max-w-full text-xl font-semibold break-words">{peerText(request.senderName)}</p>
                {senderIp && <p className="font-mono text-xs text-muted-foreground">{senderIp}</p>}
                <p className="text-sm text-muted-foreground">wants to send you a file</p>
              </div>
              <div className="rounded-xl bg-muted px-3 py-2 text-sm">
                <p className="truncate font-medium" title={peerText(request.fileName)}>
                  {peerText(request.fileName) || "Unknown file"}
                </p>
                {request.fileSize > 0 && <p className="text-xs text-muted-foreground">{formatBytes(request.fileSize)} · via Wi-Fi</p>}
              </div>
              {dialog.declineError ? (
                <>
                  <p role="alert" className="rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
                    {dialog.declineError}
                  </p>
                  <div className="grid grid-cols-2 gap-2">
                    <Button variant="outline" onClick={closeRequest}>
                      Close
                    </Button>
                    <Button variant="destructive" onClick={() => void decline()}>
                      Decline again
                    </Button>
                  </div>
                </>
              ) : (
                <div className="grid grid-cols-2 gap-2">
                  <Button variant="destructive" disabled={dialog.declining} onClick={() => void decline()}>
                    Decline
                  </Button>
                  <Button className="bg-[var(--app-accent-green)] text-white hover:bg-[var(--app-accent-green)]/90" disabled={dialog.declining} onClick={() => void accept()}>
                    Accept
                  </Button>
                </div>
              )}
            </div>
          )}
          {waiting > 0 && <p className="-mt-2 text-center text-xs text-muted-foreground">{waiting} more waiting</p>}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
