import { useOutletContext } from "react-router";
import type { FlowScreen, SectionId } from "./layoutRules";

/** What the frame hands to the page in its outlet. */
export interface LayoutContext {
  activeView: SectionId;
  setActiveView(view: SectionId): void;
  flowScreen: FlowScreen;
  setFlowScreen(screen: FlowScreen): void;
  /** True while the status pill shows (a receive, a waiting share or a running send). */
  isTransferActive: boolean;
  /** A ticket handed from the inbox to the Receive screen; "" when none. */
  pendingTicket: string;
  setPendingTicket(ticket: string): void;
}

/** The frame's state for pages rendered inside the main window's frame. */
export function useLayoutContext(): LayoutContext {
  return useOutletContext<LayoutContext>();
}
