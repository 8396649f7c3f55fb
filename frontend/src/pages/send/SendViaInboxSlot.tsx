// PLACEHOLDER — the send-via-inbox dialog is built with the inbox pages; at
// merge this component is replaced by that dialog (same props).
import * as Dialog from "@radix-ui/react-dialog";

export interface SendViaInboxDialogProps {
  ticket: string;
  transferPassword?: string;
  onClose: () => void;
}

export function SendViaInboxDialog({ onClose }: SendViaInboxDialogProps) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content
          aria-describedby={undefined}
          data-placeholder="send-via-inbox"
          className="fixed top-1/2 left-1/2 z-50 w-[320px] -translate-x-1/2 -translate-y-1/2 rounded-2xl border border-dashed border-[var(--border-subtle)] bg-[var(--card)] p-5 text-sm text-[var(--text-primary)]"
        >
          <Dialog.Title className="font-semibold">Send via Inbox</Dialog.Title>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
