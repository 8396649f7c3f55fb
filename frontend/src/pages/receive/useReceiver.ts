import { useEffect, useState, useSyncExternalStore } from "react";
import { ReceiverController, type ReceiverState } from "../../flows/receiverController";

export type Receiver = ReceiverState &
  Pick<
    ReceiverController,
    "handleTicketChange" | "handleReceive" | "unlock" | "showAlert" | "closeAlert" | "resetForNewTransfer"
  >;

/** The Receive screen's state holder; it lives as long as the screen is mounted. */
export function useReceiver(): Receiver {
  const [controller] = useState(() => new ReceiverController());
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return {
    ...state,
    handleTicketChange: controller.handleTicketChange,
    handleReceive: controller.handleReceive,
    unlock: controller.unlock,
    showAlert: controller.showAlert,
    closeAlert: controller.closeAlert,
    resetForNewTransfer: controller.resetForNewTransfer,
  };
}
