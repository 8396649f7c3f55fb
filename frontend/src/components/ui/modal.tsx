import * as DialogPrimitive from "@radix-ui/react-dialog";
import type { ComponentProps, ReactNode } from "react";
import { cn } from "../../lib/format";

export interface ModalProps {
  /** The dialog's accessible name (its visible title says the same). */
  label: string;
  onClose(): void;
  /** The dimmed layer behind the dialog; it lays the dialog out. */
  overlayClassName: string;
  className: string;
  /** A press outside closes the dialog; without it only Close and Escape do. */
  closeOnOutsidePress?: boolean;
  children: ReactNode;
}

/**
 * A dialog that is open while it is rendered: focus stays inside it, Escape
 * and its close controls call `onClose`, and the page behind it is inert.
 */
export function Modal({ label, onClose, overlayClassName, className, closeOnOutsidePress = true, children }: ModalProps) {
  return (
    <DialogPrimitive.Root open onOpenChange={(open) => !open && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={cn("fixed inset-0 z-50 flex justify-center", overlayClassName)}>
          <DialogPrimitive.Content
            aria-label={label}
            aria-describedby={undefined}
            className={className}
            onPointerDownOutside={closeOnOutsidePress ? undefined : (event) => event.preventDefault()}
          >
            {children}
          </DialogPrimitive.Content>
        </DialogPrimitive.Overlay>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

/** The title of a Modal (a level-two heading). */
export function ModalTitle(props: ComponentProps<typeof DialogPrimitive.Title>) {
  return <DialogPrimitive.Title {...props} />;
}
