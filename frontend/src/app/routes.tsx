import type { RouteObject } from "react-router";
import { DropZoneWindow } from "../pages/dropzone/DropZoneWindow";
import { dropZoneInbox } from "../pages/inbox/DropZoneContacts";
import { AppLayout } from "../pages/layout/AppLayout";
import { NotFoundPage } from "../pages/not-found/NotFoundPage";
import { SettingsPage } from "../pages/settings/SettingsPage";
import { TransferPage } from "../pages/transfer/TransferPage";
import { TrayPopup } from "../pages/tray/TrayPopup";
import { trayNearbyOffer } from "../pages/tray/trayNearbyOffer";

/** The path of the window's address selects what the window shows. */
export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppLayout />,
    children: [
      { index: true, element: <TransferPage /> },
      { path: "settings", element: <SettingsPage /> },
    ],
  },
  { path: "/tray", element: <TrayPopup nearbyOffer={trayNearbyOffer} /> },
  { path: "/dropzone", element: <DropZoneWindow inbox={dropZoneInbox} /> },
  { path: "*", element: <NotFoundPage /> },
];
