import { useState } from "react";
import { useOutletContext } from "react-router";
import { useTransferStore } from "../../stores/transfer";

export type SectionId = "transfer" | "inbox" | "history" | "nearby" | "clipshare" | "account" | "settings";
export type FlowScreen = "send" | "receive";

/** What the main window's frame hands to the page of its route "/". */
export interface TransferOutletContext {
  activeView: SectionId;
  setActiveView: (view: SectionId) => void;
  flowScreen: FlowScreen;
  setFlowScreen: (screen: FlowScreen) => void;
  isTransferActive: boolean;
  pendingTicket: string;
  setPendingTicket: (ticket: string) => void;
}

/**
 * The frame's context, each missing member replaced by a local stand-in, so the
 * page also works under a frame that hands over less (or nothing).
 */
export function useTransferOutlet(): TransferOutletContext {
  const context = useOutletContext<Partial<TransferOutletContext> | undefined>() ?? {};
  const [activeView, setActiveView] = useState<SectionId>("transfer");
  const [flowScreen, setFlowScreen] = useState<FlowScreen>("send");
  const [pendingTicket, setPendingTicket] = useState("");
  const viewState = useTransferStore((state) => state.viewState);
  return {
    activeView: context.activeView ?? activeView,
    setActiveView: context.setActiveView ?? setActiveView,
    flowScreen: context.flowScreen ?? flowScreen,
    setFlowScreen: context.setFlowScreen ?? setFlowScreen,
    isTransferActive: context.isTransferActive ?? (viewState === "SHARING" || viewState === "TRANSPORTING"),
    pendingTicket: context.pendingTicket ?? pendingTicket,
    setPendingTicket: context.setPendingTicket ?? setPendingTicket,
  };
}
