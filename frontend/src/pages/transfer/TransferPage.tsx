import { useCallback, useEffect, useState } from "react";
import { attachLaunchIntents } from "../../lib/launchIntent";
import { HistoryPage } from "../history/HistoryPage";
import { SendPage } from "../send/SendPage";
import { FlowSwitch } from "./FlowSwitch";
import { ReceivePanel } from "./ReceivePanelSlot";
import { useTransferOutlet } from "./useTransferOutlet";

const ignore = () => {};

/** The main window's page at "/": the section the frame has chosen, and the Send / Receive flows. */
export function TransferPage() {
  const { activeView, setActiveView, flowScreen, setFlowScreen, isTransferActive, pendingTicket, setPendingTicket } = useTransferOutlet();
  const [prefillTicket, setPrefillTicket] = useState("");
  const [prefillPassword, setPrefillPassword] = useState("");

  const showSend = useCallback(() => {
    setActiveView("transfer");
    setFlowScreen("send");
  }, [setActiveView, setFlowScreen]);
  useEffect(() => attachLaunchIntents({ showSend }), [showSend]);

  // A ticket handed over by the inbox opens the Receive screen with it.
  const [takenTicket, setTakenTicket] = useState("");
  if (pendingTicket && pendingTicket !== takenTicket) {
    setTakenTicket(pendingTicket);
    setPrefillTicket(pendingTicket);
  } else if (!pendingTicket && takenTicket) {
    setTakenTicket("");
  }
  useEffect(() => {
    if (!pendingTicket) return;
    setFlowScreen("receive");
    setPendingTicket("");
  }, [pendingTicket, setFlowScreen, setPendingTicket]);

  const consumePrefill = useCallback(() => {
    setPrefillTicket("");
    setPrefillPassword("");
  }, []);

  if (activeView === "history") return <HistoryPage />;

  return (
    <div className="quill-fade-in flex h-full min-h-0 flex-col gap-4">
      {!isTransferActive && <FlowSwitch flowScreen={flowScreen} onChange={setFlowScreen} />}
      <div className="flex min-h-0 flex-1 flex-col">
        {flowScreen === "send" ? (
          <SendPage onTransferStateChange={ignore} />
        ) : (
          <ReceivePanel prefillTicket={prefillTicket} prefillPassword={prefillPassword} onTicketConsumed={consumePrefill} onTransferStateChange={ignore} />
        )}
      </div>
    </div>
  );
}
