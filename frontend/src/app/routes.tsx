import type { RouteObject } from "react-router";
import { DropZoneWindow } from "../pages/dropzone/DropZoneWindow";
import { AccountPage } from "../pages/account/AccountPage";
import { InboxRoute } from "../pages/inbox/InboxRoute";
import { AppLayout } from "../pages/layout/AppLayout";
import { NotFoundPage } from "../pages/not-found/NotFoundPage";
import { SettingsPage } from "../pages/settings/SettingsPage";
import { TransferPage } from "../pages/transfer/TransferPage";
import { TrayPopup } from "../pages/tray/TrayPopup";

/** The path of the window's address selects what the window shows. */
export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppLayout />,
    children: [
      { index: true, element: <TransferPage /> },
      { path: "settings", element: <SettingsPage /> },
      { path: "inbox", element: <InboxRoute /> },
      { path: "account", element: <AccountPage /> },
    ],
  },
  { path: "/tray", element: <TrayPopup /> },
  { path: "/dropzone", element: <DropZoneWindow /> },
  { path: "*", element: <NotFoundPage /> },
];
