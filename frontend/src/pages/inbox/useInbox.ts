import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { receiveFile } from "../../lib/commands";
import { AutoReceiver, type AutoReceiveToast } from "../../lib/cloud/autoReceive";
import { InboxChannel } from "../../lib/cloud/channel";
import { deleteInboxMessage, sendInboxMessage } from "../../lib/cloud/client";
import { ownHintKeyPair } from "../../lib/cloud/hints";
import { InboxSession } from "../../lib/cloud/inbox";
import { pairAck } from "../../lib/cloud/messages";
import { sendSystemNotification } from "../../lib/notifications";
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
        answerPairing: async (to: string) => {
          const own = await ownHintKeyPair().catch(() => null);
          if (!own) return;
          await sendInboxMessage({ toDeviceId: to, senderName: myName, senderId: deviceId, token: pairAck(own.publicText) }).catch(() => undefined);
        },
        refresh: () => live.refresh(),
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
