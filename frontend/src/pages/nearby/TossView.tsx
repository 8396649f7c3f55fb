import { File, Folder, FolderOpen, Loader2, Send, Wifi } from "lucide-react";
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/format";
import { offerName } from "../../lib/nearby/text";
import { bubbleCentres, bubbleNear, bubblePercent, HOVER_RADIUS, releaseTarget, restingPoint, type Point } from "../../lib/nearby/toss";
import type { NearbyItemType, NearbyPeer } from "../../lib/nearby/types";
import { openDialog } from "../../lib/shell/dialog";
import { playRingtone } from "../../lib/sounds";
import { useTossStore } from "../../stores/nearbySend";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";
import { OsIcon } from "./OsIcon";
import { peerText } from "../../lib/peerText";

/** How long the item glides onto the bubble it hit before the offer starts. */
const FLIGHT_MS = 600;

interface Gesture {
  previous: Point;
  velocity: Point;
}

/** The toss view: devices as bubbles, onto which the picked item is dragged or thrown. */
export function TossView({ peers }: { peers: NearbyPeer[] }) {
  const toss = useTossStore();
  const deviceName = useAppSettingStore((s) => effectiveDeviceName(s.deviceName));
  const viewRef = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const flight = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [itemPosition, setItemPosition] = useState<Point | null>(null);
  const [flying, setFlying] = useState(false);
  const [hitId, setHitId] = useState<string | null>(null);
  const [hoverId, setHoverId] = useState<string | null>(null);

  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    const measure = () => setSize({ width: view.clientWidth, height: view.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(view);
    return () => observer.disconnect();
  }, []);
  useEffect(() => () => clearTimeout(flight.current), []);

  const centres = bubbleCentres(peers.length, size.width, size.height);
  const resting = restingPoint(size.width, size.height);
  const hasItems = toss.items.length > 0;
  const showItem = hasItems && toss.target === null && toss.phase === "idle";
  const name = offerName(toss.items);

  const relative = (event: PointerEvent): Point => {
    const rect = viewRef.current?.getBoundingClientRect();
    return { x: event.clientX - (rect?.left ?? 0), y: event.clientY - (rect?.top ?? 0) };
  };

  const abandon = () => {
    gesture.current = null;
    setItemPosition(null);
    setHoverId(null);
  };

  const deliver = (index: number) => {
    const peer = peers[index];
    const centre = centres[index];
    if (!peer || !centre) return abandon();
    gesture.current = null;
    setFlying(true);
    setItemPosition(centre);
    setHitId(peer.id);
    setHoverId(null);
    playRingtone("bubble");
    flight.current = setTimeout(() => {
      setFlying(false);
      setItemPosition(null);
      setHitId(null);
      useTossStore.getState().deliver(peer, deviceName);
    }, FLIGHT_MS);
  };

  const onPointerDown = (event: PointerEvent) => {
    if (!hasItems || flying) return;
    const point = relative(event);
    gesture.current = { previous: point, velocity: { x: 0, y: 0 } };
    setItemPosition(point);
    (event.target as Element).setPointerCapture?.(event.pointerId);
  };

  const onPointerMove = (event: PointerEvent) => {
    const g = gesture.current;
    if (!g || flying) return;
    const point = relative(event);
    g.velocity = { x: point.x - g.previous.x, y: point.y - g.previous.y };
    g.previous = point;
    setItemPosition(point);
    setHoverId(peers[bubbleNear(centres, point, HOVER_RADIUS)]?.id ?? null);
  };

  const onRelease = () => {
    const g = gesture.current;
    if (!g || flying || !itemPosition || !hasItems) return;
    const target = releaseTarget(centres, itemPosition, g.velocity);
    if (target >= 0) deliver(target);
    else abandon();
  };

  const pick = async (type: NearbyItemType) => {
    try {
      const picked = await openDialog({ multiple: true, directory: type === "folder" });
      if (!picked || picked.length === 0) return;
      toss.setPicked(picked, type);
      setItemPosition(null);
    } catch {
      // Nothing changes when the dialog fails.
    }
  };

  const at = itemPosition ?? resting;
  const targetName = toss.target?.name ?? "";

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3">
      <div
        ref={viewRef}
        className="relative min-h-[320px] flex-1 touch-none overflow-hidden rounded-2xl border border-border bg-card select-none"
        onPointerMove={onPointerMove}
        onPointerUp={onRelease}
        onPointerLeave={onRelease}
      >
        {peers.length === 0 ? (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 p-6 text-center">
            <Wifi className="size-8 text-muted-foreground" aria-hidden />
            <p className="font-medium">No nearby devices</p>
            <p className="max-w-xs text-sm text-muted-foreground">Devices on same Wi-Fi with QuillFerry open will appear here as bubbles</p>
            {hasItems && <p className="text-sm text-muted-foreground">{`"${name}" ready — waiting for a device to appear`}</p>}
          </div>
        ) : (
          peers.map((peer, i) => {
            const p = bubblePercent(i, peers.length);
            const hit = hitId === peer.id;
            const hover = !hit && hoverId === peer.id;
            return (
              <div
                key={peer.id}
                className="absolute flex w-28 -translate-x-1/2 -translate-y-8 flex-col items-center gap-1.5"
                style={{ left: `${p.x}%`, top: `${p.y}%` }}
              >
                <div
                  className={cn(
                    "relative flex size-16 items-center justify-center rounded-full bg-[var(--app-primary)] text-white shadow-lg transition-transform duration-200",
                    (hit || hover) && "bg-[var(--app-accent-green)]",
                    hit && "scale-[1.4]",
                    hover && "scale-[1.2]",
                  )}
                >
                  {hit && <span className="absolute inset-0 animate-[ping_0.6s_ease-out_1] rounded-full bg-[var(--app-accent-green)] opacity-50" />}
                  <OsIcon os={peer.os} className="relative size-7" />
                </div>
                <span className={cn("max-w-full truncate text-xs font-medium", (hit || hover) && "text-[var(--app-accent-green)]")}>
                  {hit ? "✓ Sending!" : hover ? "⬆ Drop here!" : peerText(peer.name)}
                </span>
              </div>
            );
          })
        )}

        {showItem && size.width > 0 && (
          <div
            className="absolute flex w-28 -translate-x-1/2 -translate-y-7 cursor-grab flex-col items-center gap-1 active:cursor-grabbing"
            style={{
              left: at.x,
              top: at.y,
              transition: flying ? "left 0.4s cubic-bezier(0.25,0.46,0.45,0.94), top 0.4s cubic-bezier(0.25,0.46,0.45,0.94)" : itemPosition ? "none" : "left 0.3s, top 0.3s",
            }}
            onPointerDown={onPointerDown}
          >
            <div
              className={cn(
                "flex size-14 items-center justify-center rounded-2xl bg-gradient-to-br from-[#5B50F0] to-[#7C3AED] text-white shadow-lg",
                hoverId && "shadow-[0_0_24px_var(--app-accent-green)]",
              )}
            >
              {toss.items[0]?.type === "folder" ? <Folder className="size-6" /> : <File className="size-6" />}
            </div>
            <span className="max-w-full truncate text-xs">{name}</span>
          </div>
        )}

        {toss.target && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-black/70 p-6 text-center text-white">
            {toss.phase === "preparing" ? (
              <>
                <span className="flex size-16 animate-pulse items-center justify-center rounded-full bg-yellow-400/30">
                  <Loader2 className="size-7 animate-spin text-yellow-300" />
                </span>
                <p className="font-medium">Preparing files for {targetName}…</p>
                <p className="text-sm text-white/70">This might take a moment for large files</p>
              </>
            ) : !toss.transferStarted ? (
              <>
                <span className="flex size-16 animate-pulse items-center justify-center rounded-full bg-[var(--app-primary)]/40">
                  <Send className="size-7" />
                </span>
                <p className="font-medium">Waiting for {targetName} to accept...</p>
                <Button variant="outline" className="border-white/30 text-white hover:bg-white/10" onClick={toss.cancel}>
                  Cancel
                </Button>
              </>
            ) : (
              <>
                <p className="font-medium">Sending to {targetName}…</p>
                <p className="text-3xl font-semibold">{Math.round(toss.percent)}%</p>
                <div className="h-2 w-56 overflow-hidden rounded-full bg-white/20">
                  <div className="h-full rounded-full bg-[var(--app-accent-green)]" style={{ width: `${toss.percent}%` }} />
                </div>
                <Button variant="outline" className="border-white/30 text-white hover:bg-white/10" onClick={toss.cancel}>
                  Cancel
                </Button>
              </>
            )}
          </div>
        )}

        {toss.phase === "error" && !toss.target && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-black/70 p-6 text-center text-white">
            <p className="font-semibold">Transfer failed</p>
            <p className="max-w-sm text-sm break-words text-white/80">{toss.error}</p>
            <Button variant="outline" className="border-white/30 text-white hover:bg-white/10" onClick={toss.dismiss}>
              Dismiss
            </Button>
          </div>
        )}
      </div>

      <div className="flex items-center gap-2 rounded-xl border border-border bg-card px-3 py-2">
        {hasItems ? (
          <>
            <span className="flex min-w-0 flex-1 items-center gap-2 text-sm">
              {toss.items[0]?.type === "folder" ? <Folder className="size-4 shrink-0" /> : <File className="size-4 shrink-0" />}
              <span className="truncate">{name}</span>
            </span>
            <Button
              variant="ghost"
              size="sm"
              disabled={toss.target !== null}
              onClick={() => {
                toss.clearItems();
                setItemPosition(null);
              }}
            >
              Change
            </Button>
          </>
        ) : (
          <>
            <span className="flex-1 text-sm text-muted-foreground">Pick a file or folder, then drag and drop onto a device bubble</span>
            <Button variant="outline" size="sm" onClick={() => void pick("file")}>
              <File className="size-4" />
              Files
            </Button>
            <Button variant="outline" size="sm" onClick={() => void pick("folder")}>
              <FolderOpen className="size-4" />
              Folder
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
