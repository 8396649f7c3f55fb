import { useEffect } from "react";
import { useTranslation } from "../../lib/i18n-react";
import { holdMainSender, mainSender } from "../../flows/sender";
import { useTransferStore } from "../../stores/transfer";

/**
 * The Send page's handle on the main window's sender: the store's values, the
 * derived flags and the operations. The page holds the sender while it is
 * shown; the window's frame holds it for longer (`useMainSender`).
 */
export function useSender() {
  const { t } = useTranslation();
  const controller = mainSender();
  useEffect(() => controller.setTranslate(t), [controller, t]);
  useEffect(() => holdMainSender(), []);

  const values = useTransferStore();
  return {
    viewState: values.viewState,
    ticket: values.ticket,
    selectedPath: values.selectedPath,
    selectedPaths: values.selectedPaths,
    pathType: values.pathType,
    isLoading: values.isLoading,
    copySuccess: values.copySuccess,
    alertDialog: values.alertDialog,
    transferMetadata: values.transferMetadata,
    transferProgress: values.transferProgress,
    isBroadcastMode: values.isBroadcastMode,
    currentFileIndex: values.currentFileIndex,
    totalFileCount: values.totalFileCount,
    isSharing: values.viewState === "SHARING" || values.viewState === "TRANSPORTING",
    isTransporting: values.viewState === "TRANSPORTING",
    isCompleted: values.viewState === "SUCCESS",
    controller,
    handleFileSelect: (path: string, kind?: "file" | "directory") => controller.handleFileSelect(path, kind),
    handleMultiSelect: (paths: string[]) => controller.handleMultiSelect(paths),
    clearSelectedPath: () => controller.clearSelectedPath(),
    startSharing: (password?: string) => controller.startSharing(password),
    stopSharing: () => controller.stopSharing(),
    resetForNewTransfer: () => controller.stopSharing(),
    copyTicket: () => controller.copyTicket(),
    setIsBroadcastMode: values.chooseBroadcastMode,
    showAlert: values.showAlert,
    closeAlert: values.closeAlert,
  };
}

export type Sender = ReturnType<typeof useSender>;
