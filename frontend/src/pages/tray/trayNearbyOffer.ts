import { getFileSize } from "../../lib/commands";
import { offerFromTray } from "../../lib/nearby/trayOffer";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";
import type { TrayNearbyOffer } from "./TrayPopup";

/** The popup's Nearby tab offers a picked file to the device pressed. */
export const trayNearbyOffer: TrayNearbyOffer = {
  offer: (peer, startShare) =>
    offerFromTray(peer, startShare, effectiveDeviceName(useAppSettingStore.getState().deviceName), getFileSize),
};
