import { Wifi } from "lucide-react";
import { useEffect, useState } from "react";
import { capitalizeWords } from "../../lib/nearby/text";
import { broadcastText, offerFileFromTray } from "../../lib/nearby/tray";
import { openDialog } from "../../lib/shell/dialog";
import { useTrayPeersStore } from "../../stores/nearbyScan";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";
import { usePeerScanning } from "./usePeerScanning";

const SENT_SHOWN_MS = 2000;

/** The tray popup's Nearby tab: pressing a device offers it one picked file. */
export function TrayNearbyList() {
  const peers = useTrayPeersStore((s) => s.peers);
  const deviceName = useAppSettingStore((s) => effectiveDeviceName(s.deviceName));
  // Presence finds devices only after the main window has started it, so the
  // list is scanned again while the tab is shown.
  usePeerScanning(useTrayPeersStore);

  const offer = async (index: number) => {
    const peer = peers[index];
    if (!peer) return;
    try {
      const path = await openDialog({ multiple: false, directory: false });
      if (path) offerFileFromTray(peer, path, deviceName);
    } catch {
      // Nothing to show in the popup.
    }
  };

  return (
    <div className="flex flex-col gap-2 p-3">
      <h2 className="text-sm font-semibold">Nearby Devices</h2>
      {peers.length === 0 ? (
        <p className="py-6 text-center text-sm text-muted-foreground">No nearby devices found</p>
      ) : (
        <ul className="flex flex-col gap-1.5">
          {peers.map((peer, i) => (
            <li key={peer.id}>
              <button type="button" onClick={() => void offer(i)} className="flex w-full items-center gap-3 rounded-lg px-2 py-2 text-left hover:bg-accent">
                <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-[#5B50F0]/15 text-[#5B50F0]">
                  <Wifi className="size-4" aria-hidden />
                </span>
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-sm font-medium">{peer.name}</span>
                  <span className="block truncate text-xs text-muted-foreground">{capitalizeWords(peer.os)}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The tray popup's Clipboard tab: one text to every nearby device. */
export function TrayClipboardBroadcast() {
  const peers = useTrayPeersStore((s) => s.peers);
  const senderName = useAppSettingStore((s) => effectiveDeviceName(s.deviceName));
  const [text, setText] = useState("");
  const [sent, setSent] = useState(false);
  usePeerScanning(useTrayPeersStore);

  useEffect(() => {
    if (!sent) return;
    const timer = setTimeout(() => {
      setSent(false);
      setText("");
    }, SENT_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [sent]);

  return (
    <div className="flex flex-col gap-3 p-3">
      <p className="text-sm text-muted-foreground">Send text instantly to all nearby devices.</p>
      <textarea
        value={text}
        onChange={(event) => setText(event.target.value)}
        placeholder="Type or paste text here..."
        rows={5}
        aria-label="Text to broadcast"
        className="resize-none rounded-lg border border-border bg-card px-3 py-2 text-sm outline-none focus:border-[#5B50F0]"
      />
      <button
        type="button"
        disabled={text.trim() === ""}
        onClick={() => {
          broadcastText(peers, text, senderName);
          setSent(true);
        }}
        className="rounded-lg bg-gradient-to-br from-[#5B50F0] to-[#7C3AED] px-4 py-2 text-sm font-medium text-white disabled:opacity-50"
      >
        {sent ? "Sent to Nearby!" : "Broadcast Text"}
      </button>
    </div>
  );
}
