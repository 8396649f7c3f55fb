import { Copy, ExternalLink, X } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "../../components/ui/button";
import { webAddress } from "../../lib/nearby/text";
import { openExternal } from "../../lib/shell/opener";
import { useNearbyInboxStore, type QueuedClip } from "../../stores/nearbyInbox";
import { peerText } from "../../lib/peerText";

const COPIED_SHOWN_MS = 2000;

/** A text another device sent, over every page; the next one waits until it is closed. */
export function ClipPopup() {
  const clip = useNearbyInboxStore((s) => s.clips[0]);
  if (!clip) return null;
  return <ClipCard key={clip.id} clip={clip} />;
}

function ClipCard({ clip }: { clip: QueuedClip }) {
  const [copied, setCopied] = useState(false);
  const address = webAddress(clip.text);
  const dismiss = useNearbyInboxStore((s) => s.dismissClip);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(clip.text);
      setCopied(true);
    } catch (error) {
      console.error("Failed to copy the received text:", error);
    }
  };

  return (
    <div
      role="status"
      className="quill-slide-up fixed bottom-6 left-1/2 z-50 flex w-[320px] -translate-x-1/2 flex-col gap-2 rounded-2xl border border-border bg-popover p-4 text-popover-foreground shadow-xl"
    >
      <div className="flex items-center gap-2">
        <span className="size-2 rounded-full bg-[var(--app-accent-green)]" />
        <span className="min-w-0 flex-1 truncate text-xs font-semibold tracking-wide uppercase">Clip from {peerText(clip.senderName)}</span>
        <button type="button" aria-label="Close" onClick={dismiss} className="rounded-md p-1 text-muted-foreground hover:bg-accent hover:text-foreground">
          <X className="size-4" />
        </button>
      </div>
      <p className="max-h-20 overflow-y-auto text-sm break-all whitespace-pre-wrap">{clip.text}</p>
      <div className="flex gap-2">
        <Button size="sm" variant="outline" className="flex-1" onClick={() => void copy()}>
          <Copy className="size-3.5" />
          {copied ? "Copied!" : "Copy"}
        </Button>
        {address && (
          <Button
            size="sm"
            className="flex-1"
            onClick={() => openExternal(address).catch((error: unknown) => console.error("Failed to open the address:", error))}
          >
            <ExternalLink className="size-3.5" />
            Open URL
          </Button>
        )}
      </div>
    </div>
  );
}
