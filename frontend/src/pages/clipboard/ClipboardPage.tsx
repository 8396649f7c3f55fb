import { Check, ClipboardPaste, Loader2, RefreshCw, Send } from "lucide-react";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/format";
import { capitalizeWords, parsesAsUrl } from "../../lib/nearby/text";
import { CLIP_MAX_LENGTH, useClipboardPageStore } from "../../stores/clipboardPage";
import { useClipPeersStore } from "../../stores/nearbyScan";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";
import { OsIcon } from "../nearby/OsIcon";
import { usePeerScanning } from "../nearby/usePeerScanning";
import { peerText } from "../../lib/peerText";

const readClipboard = () => navigator.clipboard.readText();

/** The "clipshare" section: a text sent by hand to one nearby device. */
export function ClipboardPage() {
  const { peers, initialLoading, refreshing, scan } = useClipPeersStore();
  const page = useClipboardPageStore();
  const senderName = useAppSettingStore((s) => effectiveDeviceName(s.deviceName));
  usePeerScanning(useClipPeersStore);
  const blank = page.text.trim() === "";
  const loading = initialLoading || refreshing;

  return (
    <div className="flex h-full min-h-0 flex-col gap-4 overflow-y-auto">
      <p className="text-sm text-muted-foreground">Type text to send manually to nearby devices on the same Wi-Fi network.</p>
      <div className="rounded-xl border border-border bg-card focus-within:border-[var(--app-primary)]">
        <textarea
          value={page.text}
          onChange={(event) => page.setText(event.target.value)}
          placeholder="Type or paste text to send manually..."
          rows={5}
          maxLength={CLIP_MAX_LENGTH}
          aria-label="Text to send"
          className="block w-full resize-none bg-transparent px-3 py-2 text-sm outline-none"
        />
        <div className="flex items-center gap-2 border-t border-border px-3 py-1.5 text-xs text-muted-foreground">
          <span>
            {page.text.length}/{CLIP_MAX_LENGTH}
          </span>
          {parsesAsUrl(page.text) && <span className="rounded bg-[var(--app-accent-green)]/15 px-1.5 py-0.5 font-medium text-[var(--app-accent-green)]">URL</span>}
          <span className="flex-1" />
          <Button variant="ghost" size="xs" onClick={() => void page.paste(readClipboard)}>
            <ClipboardPaste className="size-3.5" />
            Paste
          </Button>
        </div>
      </div>
      {[page.pasteError, page.sendError].map(
        (message, i) =>
          message && (
            <p key={i} className="rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
              {message}
            </p>
          ),
      )}

      <div className="flex items-center justify-between">
        <h2 className="text-sm font-semibold">Manual Send To Nearby</h2>
        <Button variant="ghost" size="sm" disabled={loading} onClick={() => void scan(true)}>
          <RefreshCw className={cn("size-3.5", refreshing && "animate-spin")} />
          {refreshing ? "Scanning…" : "Refresh"}
        </Button>
      </div>

      {loading ? (
        <div className="flex flex-col gap-2" aria-busy>
          {[0, 1].map((i) => (
            <div key={i} className="h-14 animate-pulse rounded-xl bg-muted" />
          ))}
        </div>
      ) : peers.length === 0 ? (
        <div className="rounded-xl border border-dashed border-border px-6 py-8 text-center">
          <p className="font-medium">No nearby devices</p>
          <p className="text-sm text-muted-foreground">Open QuillFerry on another device on the same Wi-Fi</p>
        </div>
      ) : (
        <ul className="flex flex-col gap-2">
          {peers.map((peer) => {
            const sent = page.sentId === peer.id;
            const sending = page.sendingId === peer.id;
            return (
              <li key={peer.id}>
                <button
                  type="button"
                  disabled={blank || page.sendingId !== null}
                  onClick={() => void page.sendTo(peer, senderName)}
                  className="flex w-full items-center gap-3 rounded-xl border border-border bg-card px-4 py-3 text-left transition-colors enabled:hover:border-[var(--app-primary)] enabled:hover:bg-accent disabled:opacity-60"
                >
                  <OsIcon os={peer.os} className="size-5 shrink-0 text-[var(--app-primary)]" />
                  <span className="min-w-0 flex-1">
                    <span className={cn("block truncate font-medium", sent && "text-[var(--app-accent-green)]")}>{peerText(peer.name)}</span>
                    <span className="block truncate text-xs text-muted-foreground">{capitalizeWords(peer.os)}</span>
                  </span>
                  {sent ? (
                    <Check className="size-4 text-[var(--app-accent-green)]" aria-label="Sent" />
                  ) : sending ? (
                    <Loader2 className="size-4 animate-spin" aria-label="Sending" />
                  ) : (
                    <>
                      <span className="size-2 animate-pulse rounded-full bg-[var(--app-accent-green)]" aria-hidden />
                      <Send className="size-4 text-muted-foreground" aria-hidden />
                    </>
                  )}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
