import { ArrowLeftRight, Check, ClipboardList, Copy, Loader2, Upload, Wifi, X } from "lucide-react";
import type { ReactNode } from "react";
import { keepDropFromWebview, perWindowStore, usePopupWindow } from "../../components/popupWindow";
import { Tab, TabRow } from "../../components/ui/tabs";
import type { NearbyPeer } from "../../lib/commands";
import { cn, pathDisplayName } from "../../lib/format";
import { MAX_CLIP_CHARS } from "../../lib/nearby/http";
import { notDeliveredText } from "../../lib/nearby/text";
import { connectTray, createTrayStore, deviceLabel, type TrayNearbyOffer, type TrayOffer, type TrayState, type TrayStore, type TrayTab } from "./trayStore";
import { peerText } from "../../lib/peerText";

export type { TrayNearbyOffer };

export interface TrayPopupProps {
  /** Without it the device list only lists. */
  nearbyOffer?: TrayNearbyOffer;
  /** For tests: the page's state; by default one per window. */
  store?: TrayStore;
}

const popupStore = perWindowStore(createTrayStore);

export function TrayPopup({ nearbyOffer, store = popupStore() }: TrayPopupProps) {
  const state = usePopupWindow(store, connectTray);

  return (
    <div
      className="flex h-full flex-col overflow-hidden rounded-[12px] border border-[var(--border-subtle)] bg-[var(--sidebar-bg)] text-[var(--text-primary)]"
      style={{ boxShadow: "0 8px 40px rgba(0,0,0,0.35)", fontFamily: "system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif" }}
    >
      <header className="flex items-center gap-2 border-b border-[var(--border-subtle)] px-3 py-2.5">
        <span
          aria-hidden
          className="flex size-6 items-center justify-center rounded-md text-xs font-bold text-white"
          style={{ background: "linear-gradient(135deg, #5B50F0, #7C3AED)" }}
        >
          Q
        </span>
        <h1 className="flex-1 text-[13px] font-semibold">QuillFerry</h1>
        <button
          type="button"
          aria-label="Close"
          onClick={() => void state.close()}
          className="flex size-7 cursor-pointer items-center justify-center rounded-md text-[var(--text-muted)] hover:bg-[var(--nav-hover-bg)] hover:text-[var(--text-primary)]"
        >
          <X className="size-4" />
        </button>
      </header>

      <main className="flex min-h-0 flex-1 flex-col p-3">
        {state.tab === "transfer" && <TransferTab state={state} />}
        {state.tab === "nearby" && <NearbyTab state={state} nearbyOffer={nearbyOffer} />}
        {state.tab === "clipboard" && <ClipboardTab state={state} />}
      </main>

      <TabRow value={state.tab} onValueChange={state.setTab} label="Tray" className="flex border-t border-[var(--border-subtle)] p-1.5">
        <TabButton tab="transfer" current={state.tab} icon={<ArrowLeftRight className="size-4" />} label="Transfer" />
        <TabButton tab="nearby" current={state.tab} icon={<Wifi className="size-4" />} label="Nearby" />
        <TabButton tab="clipboard" current={state.tab} icon={<ClipboardList className="size-4" />} label="Clipboard" />
      </TabRow>
    </div>
  );
}

function TabButton(props: { tab: TrayTab; current: TrayTab; icon: ReactNode; label: string }) {
  const active = props.tab === props.current;
  return (
    <Tab
      value={props.tab}
      className={cn(
        "flex flex-1 cursor-pointer flex-col items-center gap-0.5 rounded-lg py-1.5 text-[11px] font-medium transition-colors",
        active ? "bg-[var(--nav-active-bg)] text-[var(--nav-active-color)]" : "text-[var(--text-muted)] hover:bg-[var(--nav-hover-bg)]",
      )}
    >
      {props.icon}
      {props.label}
    </Tab>
  );
}

function TransferTab({ state }: { state: TrayState }) {
  if (state.ticket !== null) return <TicketReady state={state} ticket={state.ticket} />;
  return (
    <div className="flex flex-1 flex-col gap-2">
      <div
        data-testid="tray-drop-area"
        {...keepDropFromWebview}
        className={cn(
          "flex flex-1 flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed px-6 text-center transition-colors",
          state.dragOver ? "border-[#5B50F0] bg-[#5B50F0]/10" : "border-[var(--input-border)]",
        )}
      >
        {state.processing ? (
          <p className="flex items-center gap-2 text-sm text-[var(--text-secondary)]">
            <Loader2 className="size-4 animate-spin" aria-hidden />
            Processing file...
          </p>
        ) : (
          <>
            <Upload className={cn("size-8", state.dragOver ? "text-[#5B50F0]" : "text-[var(--text-muted)]")} aria-hidden />
            <p className="text-sm font-semibold">Drag &amp; Drop Files Here</p>
            <p className="text-xs text-[var(--text-muted)]">Instantly generate a Quill Link to share anywhere.</p>
          </>
        )}
      </div>
      {state.error && (
        <p role="alert" className="rounded-lg bg-red-500/10 px-3 py-2 text-xs text-red-500">
          {state.error}
        </p>
      )}
    </div>
  );
}

function TicketReady({ state, ticket }: { state: TrayState; ticket: string }) {
  return (
    <div className="quill-fade-in flex flex-1 flex-col items-center justify-center gap-3 text-center">
      <div className="flex size-16 items-center justify-center rounded-full bg-green-500/15 text-green-500">
        <Check className="size-8" strokeWidth={2.5} aria-hidden />
      </div>
      <div>
        <h2 className="text-base font-semibold">Transfer Code Ready!</h2>
        <p className="text-xs text-[var(--text-muted)]">Share this code with the recipient.</p>
      </div>
      <div className="flex w-full items-center gap-2 rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] py-1.5 pr-1.5 pl-3">
        <code className="min-w-0 flex-1 truncate text-left font-mono text-xs text-[var(--input-text)]" title={ticket}>
          {ticket}
        </code>
        <button
          type="button"
          aria-label={state.copied ? "Copied" : "Copy"}
          onClick={() => void state.copyTicket()}
          className="flex size-7 shrink-0 cursor-pointer items-center justify-center rounded-md text-[var(--text-muted)] hover:bg-[var(--nav-hover-bg)] hover:text-[var(--text-primary)]"
        >
          {state.copied ? <Check className="size-4 text-green-500" /> : <Copy className="size-4" />}
        </button>
      </div>
      {state.offer?.ticket === ticket && <OfferLine offer={state.offer} retry={state.retryOffer} />}
      {state.error && (
        <p role="alert" className="text-xs text-red-500">
          {state.error}
        </p>
      )}
      <button
        type="button"
        disabled={state.stopping}
        onClick={() => void state.sendAnother()}
        className="cursor-pointer text-sm font-medium text-[var(--nav-active-color)] hover:underline disabled:cursor-default disabled:opacity-60"
      >
        {state.stopping ? "Stopping..." : "Send another file"}
      </button>
    </div>
  );
}

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** How the offer of the shown share went: under way, taken, or not delivered with the means to try again. */
function OfferLine({ offer, retry }: { offer: TrayOffer; retry: () => Promise<void> }) {
  const name = deviceLabel(offer.peer);
  if (offer.status === "failed") {
    return (
      <div className="flex w-full flex-col items-center gap-1.5 rounded-lg bg-red-500/10 px-3 py-2">
        <p role="alert" className="text-xs text-red-500">
          {offer.error}
        </p>
        <button type="button" onClick={() => void retry()} className="cursor-pointer text-xs font-semibold text-[var(--nav-active-color)] hover:underline">
          Try again
        </button>
      </div>
    );
  }
  return (
    <p role="status" className="flex items-center gap-1.5 text-xs text-[var(--text-muted)]">
      {offer.status === "sent" ? <Check className="size-3.5 text-green-500" aria-hidden /> : <Loader2 className="size-3.5 animate-spin" aria-hidden />}
      {offer.status === "sent" ? `Offered to ${name}` : `Offering to ${name}…`}
    </p>
  );
}

function NearbyTab(props: { state: TrayState; nearbyOffer?: TrayNearbyOffer }) {
  const { state, nearbyOffer } = props;
  const { peers, offer } = state;
  // An offer whose share did not start is shown here; one that runs, with its share.
  const unshared = offer?.ticket === null ? offer : null;
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-2">
      <h2 className="text-sm font-semibold">Nearby Devices</h2>
      {peers.length === 0 ? (
        <p className="flex flex-1 items-center justify-center text-sm text-[var(--text-muted)]">No nearby devices found</p>
      ) : (
        <ul className="flex min-h-0 flex-1 flex-col gap-1.5 overflow-y-auto">
          {peers.map((peer) => (
            <li key={peer.id}>
              <PeerRow peer={peer} onPress={nearbyOffer ? () => void state.offerTo(peer, nearbyOffer) : undefined} />
            </li>
          ))}
        </ul>
      )}
      {unshared?.status === "starting" && (
        <p role="status" className="flex items-center gap-1.5 text-xs text-[var(--text-muted)]">
          <Loader2 className="size-3.5 animate-spin" aria-hidden />
          Preparing {pathDisplayName(unshared.path)} for {deviceLabel(unshared.peer)}…
        </p>
      )}
      {unshared?.status === "failed" && (
        <p role="alert" className="rounded-lg bg-red-500/10 px-3 py-2 text-xs text-red-500">
          {unshared.error}
        </p>
      )}
    </div>
  );
}

function PeerRow({ peer, onPress }: { peer: NearbyPeer; onPress?: () => void }) {
  const content = (
    <>
      <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-[#5B50F0]/15 text-[var(--nav-active-color)]">
        <Wifi className="size-4" aria-hidden />
      </span>
      <span className="min-w-0 flex-1 text-left">
        <span className="block truncate text-sm font-medium">{peerText(peer.name)}</span>
        <span className="block text-xs text-[var(--text-muted)]">{capitalise(peer.os)}</span>
      </span>
    </>
  );
  const classes = "flex w-full items-center gap-3 rounded-lg border border-[var(--border-subtle)] bg-[var(--surface-1)] px-3 py-2";
  if (!onPress) return <div className={classes}>{content}</div>;
  return (
    <button type="button" onClick={onPress} className={cn(classes, "cursor-pointer hover:bg-[var(--surface-2)]")}>
      {content}
    </button>
  );
}

function ClipboardTab({ state }: { state: TrayState }) {
  const blank = state.broadcastText.trim() === "";
  const noPeers = state.peers.length === 0;
  const sending = state.broadcast === "sending";
  const failed = state.broadcast === "failed";
  return (
    <div className="flex flex-1 flex-col gap-2">
      <p className="text-xs text-[var(--text-muted)]">Send text instantly to all nearby devices.</p>
      <textarea
        value={state.broadcastText}
        onChange={(event) => state.setBroadcastText(event.target.value)}
        maxLength={MAX_CLIP_CHARS}
        placeholder="Type or paste text here..."
        className="min-h-0 flex-1 resize-none rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] p-2.5 text-sm text-[var(--input-text)] outline-none focus:border-[#5B50F0]"
      />
      {noPeers && <p className="text-xs text-[var(--text-muted)]">No nearby devices found</p>}
      {failed && (
        <p role="alert" className="text-xs text-red-500">
          {notDeliveredText(state.broadcastMissed.map(deviceLabel))}
        </p>
      )}
      <button
        type="button"
        disabled={blank || sending || (failed ? state.broadcastMissed.length === 0 : noPeers)}
        onClick={() => void state.broadcastToNearby()}
        className="flex h-9 cursor-pointer items-center justify-center gap-2 rounded-lg text-sm font-semibold text-white disabled:cursor-default disabled:opacity-50"
        style={{ background: "linear-gradient(135deg, #5B50F0, #7C3AED)" }}
      >
        {sending && <Loader2 className="size-4 animate-spin" aria-hidden />}
        {state.broadcast === "sent" ? "Sent to Nearby!" : failed ? "Try Again" : "Broadcast Text"}
      </button>
    </div>
  );
}
