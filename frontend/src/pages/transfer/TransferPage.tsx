import { useCallback, useEffect, useState } from "react";
import { attachLaunchIntents } from "../../flows/launchIntent";
import { ClipboardPage } from "../clipboard/ClipboardPage";
import { HistoryPage } from "../history/HistoryPage";
import { NearbyPage } from "../nearby/NearbyPage";
import { AccountPage } from "../account/AccountPage";
import { InboxPage } from "../inbox/InboxPage";
import { SendPage } from "../send/SendPage";
import { FlowSwitch } from "./FlowSwitch";
import { TroubleshootSheet } from "../../components/TroubleshootSheet";
import { ReceivePanel } from "../receive/ReceivePanel";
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
  if (activeView === "nearby") return <NearbyPage />;
  if (activeView === "clipshare") return <ClipboardPage />;
  if (activeView === "account") return <AccountPage />;
  if (activeView === "inbox") {
    return (
      <InboxPage
        onReceiveTicket={(ticket, password) => {
          setPrefillPassword(password ?? "");
          setPendingTicket(ticket);
          setActiveView("transfer");
        }}
      />
    );
  }

  return (
    <div className="quill-fade-in flex h-full min-h-0 flex-col gap-4">
      {!isTransferActive && <FlowSwitch flowScreen={flowScreen} onChange={setFlowScreen} />}
      <div className="flex min-h-0 flex-1 flex-col">
        {flowScreen === "send" ? (
          <SendPage onTransferStateChange={ignore} />
        ) : (
          <ReceivePanel prefillTicket={prefillTicket} prefillPassword={prefillPassword} onTicketConsumed={consumePrefill} onTransferStateChange={ignore} troubleshooting={<TroubleshootSheet />} />
        )}
      </div>
    </div>
  );
}
