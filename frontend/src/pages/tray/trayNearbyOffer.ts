import { getFileSize } from "../../lib/commands";
import { pickTrayFile, postTrayOffer } from "../../lib/nearby/trayOffer";
import { effectiveDeviceName, useAppSettingStore } from "../../stores/settings";
import type { TrayNearbyOffer } from "./trayStore";

/** The popup's Nearby tab offers a picked file to the device pressed. */
export const trayNearbyOffer: TrayNearbyOffer = {
  pick: pickTrayFile,
  post: (peer, ticket, path) =>
    postTrayOffer(peer, ticket, path, effectiveDeviceName(useAppSettingStore.getState().deviceName), getFileSize),
};
