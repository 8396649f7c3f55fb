import type { ReactNode } from "react";
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Button } from "../../components/ui/button";
import { useTranslation } from "../../lib/i18n-react";
import type { AlertDialogState } from "../../stores/transfer";

/** A screen's one message; without actions of its own it offers a way to close it. */
export function MessageDialog({ dialog, onClose, actions }: { dialog: AlertDialogState; onClose: () => void; actions?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <AlertDialog open={dialog.isOpen} onOpenChange={(open) => !open && onClose()}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle className={dialog.type === "error" ? "text-[var(--app-destructive)]" : undefined}>{dialog.title}</AlertDialogTitle>
          <AlertDialogDescription className="break-words">{dialog.description}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          {actions ?? (
            <Button variant="outline" onClick={onClose}>
              {t("common:ok")}
            </Button>
          )}
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
