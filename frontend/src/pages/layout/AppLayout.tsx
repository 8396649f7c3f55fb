import { useCallback, useMemo, useState } from "react";
import { ClipPopup } from "../nearby/ClipPopup";
import { NearbyRequestDialog } from "../nearby/NearbyRequestDialog";
import { useNearbyRequests } from "../nearby/useNearbyRequests";
import { Outlet, useLocation, useNavigate } from "react-router";
import { useNotificationPermission } from "../../lib/notifications";
import { useReceiveStatusStore } from "../../stores/receiveStatus";
import { useTransferStore } from "../../stores/transfer";
import { useCloseToTraySync, useMainSender, useReceiveEvents, useSendCompletionSound, useStartupUpdateCheck, useTrayUpdateRequest } from "./frameEffects";
import { Header, UpdateBanner } from "./Header";
import type { LayoutContext } from "./layoutContext";
import { headerTitle, pathForSection, showUpdateBanner, statusPill, type FlowScreen, type SectionId } from "./layoutRules";
import { Sidebar } from "./Sidebar";

/** The main window's frame: sidebar, header, update banner and the page of the route. */
export function AppLayout() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [activeView, setActiveView] = useState<SectionId>("transfer");
  const [flowScreen, setFlowScreen] = useState<FlowScreen>("send");
  const [pendingTicket, setPendingTicket] = useState("");
  const [updateVersion, setUpdateVersion] = useState<string | null>(null);
  const isReceiving = useReceiveStatusStore((state) => state.isReceiving);
  const viewState = useTransferStore((state) => state.viewState);

  const pill = statusPill(isReceiving, viewState);
  const isTransferActive = pill !== null;

  const changeView = useCallback(
    (view: SectionId) => {
      setActiveView(view);
      const target = pathForSection(view, pathname);
      if (target) void navigate(target);
    },
    [navigate, pathname],
  );

  useNotificationPermission();
  useReceiveEvents();
  useMainSender();
  useSendCompletionSound();
  useTrayUpdateRequest(changeView);
  useCloseToTraySync();
  useStartupUpdateCheck(setUpdateVersion);
  useNearbyRequests();

  const context = useMemo<LayoutContext>(
    () => ({ activeView, setActiveView, flowScreen, setFlowScreen, isTransferActive, pendingTicket, setPendingTicket }),
    [activeView, flowScreen, isTransferActive, pendingTicket],
  );

  return (
    <div className="flex h-screen overflow-hidden bg-[var(--body-bg)] text-[var(--text-primary)]">
      <Sidebar activeView={activeView} changeView={changeView} isTransferActive={isTransferActive} />
      <div className="flex min-w-0 flex-1 flex-col bg-[var(--workspace-bg)]">
        {updateVersion !== null && showUpdateBanner(updateVersion, pathname) && (
          <UpdateBanner version={updateVersion} onInstall={() => changeView("settings")} />
        )}
        <Header title={headerTitle(pathname, activeView, flowScreen)} pill={pill} />
        <main className="min-h-0 flex-1 overflow-hidden p-5">
          <Outlet context={context} />
        </main>
      </div>
      <NearbyRequestDialog />
      <ClipPopup />
    </div>
  );
}
