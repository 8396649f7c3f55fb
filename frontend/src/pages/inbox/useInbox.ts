import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { receiveFile } from "../../lib/commands";
import type { AutoReceiveToast } from "../../flows/autoReceive";
import { AutoReceiver } from "../../flows/autoReceiver";
import { InboxChannel } from "../../lib/cloud/channel";
import { deleteInboxMessage, sendInboxMessage } from "../../lib/cloud/client";
import { ownHintKeyPair, peerHintKey, provenTickets, type TicketProof } from "../../lib/cloud/hints";
import { getDeviceId } from "../../lib/cloud/identity";
import { InboxSession } from "../../lib/cloud/inbox";
import type { InboxMessage } from "../../lib/cloud/types";
import { checkInvite } from "../../lib/cloud/invites";
import { useAccountStore } from "../../stores/account";
import { sendSystemNotification } from "../../stores/notifications";
import { downloadDir } from "../../lib/shell/path";
import { useHistoryStore } from "../../stores/history";
import { useAppSettingStore } from "../../stores/settings";

const notify = (title: string, body: string) => {
  sendSystemNotification({ title, body }).catch((error: unknown) => console.error("Failed to send system notification:", error));
};

/** The inbox of this device while the page is shown: its session, channel and auto-receiver. */
export function useInbox(deviceId: string | null, myName: string) {
  const [session] = useState(
    () =>
      new InboxSession({
        notify,
        deleteMessage: async () => {},
        answerPairing: async () => {},
        refresh: async () => {},
        checkInvite: async () => ({ status: "unknown" }),
      }),
  );
  const [toasts, setToasts] = useState<AutoReceiveToast[]>([]);
  const snapshot = useSyncExternalStore(session.subscribe, session.snapshot);
  const channel = useRef<InboxChannel | null>(null);
  const refresh = useCallback(() => void channel.current?.refresh(), []);

  useEffect(() => {
    if (!deviceId) return;
    // The effects need the device id and the channel, known only now.
    const live = new InboxChannel(deviceId, {
      onList: (list, requestedAt) => session.handleList(list, requestedAt),
      onFirstListDone: () => session.listDone(),
      onMessage: (message) => session.handleMessage(message),
      onPrune: (now) => session.prune(now),
    });
    session.setEffects({
        notify,
        deleteMessage: (msgId: string) => deleteInboxMessage(deviceId, msgId),
        answerPairing: async (to: string, token: string) => {
          try {
            await sendInboxMessage({ toDeviceId: to, senderName: myName, senderId: deviceId, token });
          } catch {
            // No confirmation can come: the code runs out unused.
          }
        },
        refresh: () => live.refresh(),
        checkInvite: (invite) => checkInvite(invite, useAccountStore.getState().token),
    });
    live.start();
    channel.current = live;
    return () => {
      live.stop();
      channel.current = null;
    };
  }, [deviceId, myName, session]);

  const autoReceive = useAppSettingStore((s) => s.autoReceive);
  const downloadsPath = useAppSettingStore((s) => s.downloadsPath);
  const addRecord = useHistoryStore((s) => s.addRecord);
  const receiver = useMemo(
    () =>
      new AutoReceiver({
        saveFolder: async () => downloadsPath.trim() || (await downloadDir()),
        receiveFile,
        addRecord,
        notify,
        showToast: (toast) => setToasts((all) => (all.some((t) => t.id === toast.id) ? all.map((t) => (t.id === toast.id ? toast : t)) : [...all, toast])),
        dismissToast: (id) => setToasts((all) => all.filter((t) => t.id !== id)),
      }),
    [downloadsPath, addRecord],
  );
  useEffect(() => () => receiver.stop(), [receiver]);
  useEffect(() => {
    receiver.run(snapshot.messages, autoReceive);
  }, [receiver, snapshot.messages, autoReceive]);

  const dismissToast = (id: string) => setToasts((all) => all.filter((t) => t.id !== id));
  return { session, snapshot, refresh, toasts, dismissToast };
}

/**
 * The proven tickets among one contact's received messages (ticket message id
 * to proof): those whose hint opens with the key pairing gave for that
 * device. Everything else is shown as from an unverified sender.
 */
export function useTicketProofs(received: InboxMessage[]): Map<string, TicketProof> {
  const [proofs, setProofs] = useState<Map<string, TicketProof>>(() => new Map());
  // The list is a new array on every render: it is looked at again only when
  // its messages, or the keys pairing gave for their senders, change.
  const senders = [...new Set(received.map((m) => m.senderId))];
  const key = `${received.map((m) => m.id).join(",")}|${senders.map((id) => peerHintKey(id) ?? "").join(",")}`;
  const [looked, setLooked] = useState({ key, received });
  if (looked.key !== key) setLooked({ key, received });
  useEffect(() => {
    let live = true;
    void (async () => {
      const own = await ownHintKeyPair().catch(() => null);
      const ownId = await getDeviceId().catch(() => null);
      const found = await provenTickets(looked.received, own, ownId, peerHintKey);
      if (live) setProofs(found);
    })();
    return () => {
      live = false;
    };
  }, [looked]);
  return proofs;
}
