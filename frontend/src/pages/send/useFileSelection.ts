import { useCallback, useEffect, useState } from "react";
import { checkPathType as checkPathTypeCommand, type PathType } from "../../lib/commands";
import { errorText } from "../../lib/bridge-errors";
import { useTranslation } from "../../lib/i18n-react";
import { openDialog } from "../../lib/shell/dialog";
import { onDragDropEvent } from "../../lib/shell/dragDrop";
import type { AlertDialogState } from "../../stores/transfer";

type OneSelect = (path: string, kind?: "file" | "directory") => unknown;
type ManySelect = (paths: string[]) => unknown;

const closed: AlertDialogState = { isOpen: false, title: "", description: "", type: "info" };

/** The file and folder dialogs, the window's drag and drop, and the shown item's kind. */
export function useFileSelection(onFileSelect: OneSelect, onMultiSelect?: ManySelect) {
  const { t } = useTranslation();
  const [isDragActive, setIsDragActive] = useState(false);
  const [pathType, setPathType] = useState<PathType | null>(null);
  const [alertDialog, setAlertDialog] = useState<AlertDialogState>(closed);

  const showAlert = useCallback((title: string, description: string, type: "info" | "error" = "info") => {
    setAlertDialog({ isOpen: true, title, description, type });
  }, []);
  const closeAlert = useCallback(() => setAlertDialog((current) => ({ ...current, isOpen: false })), []);

  const fileAlert = useCallback(
    (error: unknown) => showAlert(t("common:errors.fileDialogFailed"), `${t("common:errors.fileDialogFailedDesc")}: ${errorText(error)}`, "error"),
    [showAlert, t],
  );

  const handOver = useCallback(
    async (path: string, kind?: "file" | "directory") => {
      try {
        await onFileSelect(path, kind);
      } catch (error) {
        console.error("Failed to handle selected path:", error);
        fileAlert(error);
      }
    },
    [onFileSelect, fileAlert],
  );

  const take = useCallback(
    async (paths: string[], kind?: "file" | "directory") => {
      const [first] = paths;
      if (first === undefined) return;
      if (paths.length > 1 && onMultiSelect) onMultiSelect(paths);
      else await handOver(first, kind);
    },
    [handOver, onMultiSelect],
  );

  const browseFile = useCallback(async () => {
    let chosen: string[] | null;
    try {
      chosen = await openDialog({ multiple: true, directory: false });
    } catch (error) {
      console.error("Failed to open file dialog:", error);
      fileAlert(error);
      return;
    }
    if (chosen) await take(Array.isArray(chosen) ? chosen : [chosen], "file");
  }, [fileAlert, take]);

  const browseFolder = useCallback(async () => {
    let chosen: string[] | null;
    try {
      chosen = await openDialog({ multiple: true, directory: true });
    } catch (error) {
      console.error("Failed to open folder dialog:", error);
      showAlert(t("common:errors.folderDialogFailed"), `${t("common:errors.folderDialogFailedDesc")}: ${errorText(error)}`, "error");
      return;
    }
    if (chosen) await take(Array.isArray(chosen) ? chosen : [chosen], "directory");
  }, [showAlert, t, take]);

  const checkPathType = useCallback(async (path: string, kind?: PathType) => {
    if (kind) {
      setPathType(kind);
      return;
    }
    try {
      setPathType(await checkPathTypeCommand(path));
    } catch (error) {
      console.error("Failed to check path type:", error);
      setPathType(null);
    }
  }, []);

  useEffect(() => {
    let mounted = true;
    const unlisten = onDragDropEvent((event) => {
      if (!mounted) return;
      if (event.type === "enter" || event.type === "over") setIsDragActive(true);
      else if (event.type === "leave") setIsDragActive(false);
      else {
        setIsDragActive(false);
        void take(event.paths);
      }
    });
    return () => {
      mounted = false;
      unlisten();
    };
  }, [take]);

  return { isDragActive, pathType, alertDialog, browseFile, browseFolder, checkPathType, showAlert, closeAlert };
}
