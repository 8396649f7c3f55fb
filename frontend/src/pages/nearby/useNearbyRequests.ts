import { useEffect } from "react";
import { onNativeEvent } from "../../lib/commands";
import { announcePresence, inboxDone, onClipReceived, onReceiveRequest, releasePassingEvents, stopPresence } from "../../lib/nearby/commands";
import { clipNotification, offerNotification } from "../../lib/nearby/text";
import { sendSystemNotification } from "../../stores/notifications";
import { PLACE_LIFETIME_MS, useNearbyInboxStore } from "../../stores/nearbyInbox";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";

/**
 * The receiving side of the device network, for the main window's frame: keeps
 * this device announced under its current name, and turns offers and texts
 * from other devices into notifications and the overlays' queue.
 */
export function useNearbyRequests(): void {
  const deviceName = useAppSettingStore((s) => effectiveDeviceName(s.deviceName));

  useEffect(() => {
    announcePresence(deviceName).catch(() => {});
    return () => {
      stopPresence().catch(() => {});
    };
  }, [deviceName]);

  useEffect(() => {
    const inbox = useNearbyInboxStore.getState();
    // A window that has just loaded holds no offers or texts: every place the
    // native side still keeps for an earlier page is free again.
    if (inbox.requests.length === 0 && inbox.clips.length === 0) inboxDone().catch(() => {});
    const stops = [
      onReceiveRequest((request) => {
        if (inbox.offerArrived(request)) void sendSystemNotification(offerNotification(request.senderName, request.fileName, request.fileSize));
      }),
      onClipReceived((clip) => {
        if (inbox.clipArrived(clip)) void sendSystemNotification(clipNotification(clip.senderName, clip.text));
      }),
      onNativeEvent("quill:receive-started", () => inbox.receiveStarted()),
      releasePassingEvents(),
    ];
    // Offers and texts nobody answers go, as their native places do.
    const sweep = setInterval(() => inbox.expire(Date.now()), PLACE_LIFETIME_MS / 12);
    return () => {
      clearInterval(sweep);
      stops.forEach((stop) => stop());
    };
  }, []);
}
