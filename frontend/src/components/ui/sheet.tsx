import * as SheetPrimitive from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ComponentProps, HTMLAttributes, ReactNode } from "react";
import { cn } from "../../lib/format";
import { ScrollArea } from "./scroll-area";

export const Sheet = SheetPrimitive.Root;
export const SheetTrigger = SheetPrimitive.Trigger;
export const SheetClose = SheetPrimitive.Close;

const sides = {
  right: "inset-y-0 right-0 h-full w-3/4 max-w-sm border-l",
  left: "inset-y-0 left-0 h-full w-3/4 max-w-sm border-r",
  top: "inset-x-0 top-0 max-h-[80vh] border-b",
  bottom: "inset-x-0 bottom-0 max-h-[80vh] border-t",
} as const;

const slideFrom = {
  right: { "--sheet-from": "translateX(100%)" },
  left: { "--sheet-from": "translateX(-100%)" },
  top: { "--sheet-from": "translateY(-100%)" },
  bottom: { "--sheet-from": "translateY(100%)" },
} as const;

export interface SheetContentProps extends ComponentProps<typeof SheetPrimitive.Content> {
  side?: keyof typeof sides;
  showCloseButton?: boolean;
}

export function SheetContent({ side = "right", showCloseButton = true, className, children, style, ...props }: SheetContentProps) {
  return (
    <SheetPrimitive.Portal>
      <SheetPrimitive.Overlay className="quill-fade-in fixed inset-0 z-50 bg-black/50 backdrop-blur-sm" />
      <SheetPrimitive.Content
        className={cn("fixed z-50 flex flex-col bg-popover text-popover-foreground shadow-lg", sides[side], className)}
        style={{
          ...slideFrom[side],
          animation: "quill-sheet-in 0.3s cubic-bezier(0.32, 0.72, 0, 1) both",
          ...style,
        }}
        {...props}
      >
        {children}
        {showCloseButton && (
          <SheetPrimitive.Close
            aria-label="Close"
            className="absolute top-3 right-3 rounded-md p-1 text-muted-foreground transition-colors hover:bg-accent hover:text-foreground"
          >
            <X className="size-4" />
          </SheetPrimitive.Close>
        )}
      </SheetPrimitive.Content>
    </SheetPrimitive.Portal>
  );
}

export function SheetHeader({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col gap-1.5 p-4 pr-10", className)} {...props} />;
}

export function SheetTitle({ className, ...props }: ComponentProps<typeof SheetPrimitive.Title>) {
  return <SheetPrimitive.Title className={cn("font-semibold text-foreground", className)} {...props} />;
}

export function SheetDescription({ className, ...props }: ComponentProps<typeof SheetPrimitive.Description>) {
  return <SheetPrimitive.Description className={cn("text-sm text-muted-foreground", className)} {...props} />;
}

/** The sheet's scrolling body; its edges fade while more lies beyond them. */
export function SheetPanel({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <ScrollArea fadeEdges className={cn("min-h-0 flex-1", className)}>
      <div className="p-4">{children}</div>
    </ScrollArea>
  );
}
