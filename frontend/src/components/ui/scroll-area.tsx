import * as ScrollAreaPrimitive from "@radix-ui/react-scroll-area";
import { useCallback, useEffect, useRef, useState, type ComponentProps } from "react";
import { cn } from "../../lib/format";

export interface ScrollAreaProps extends ComponentProps<typeof ScrollAreaPrimitive.Root> {
  /** Fade the top and bottom edges while more content lies beyond them. */
  fadeEdges?: boolean;
}

const FADE = "16px";

function edgeMask(top: boolean, bottom: boolean): string | undefined {
  if (!top && !bottom) return undefined;
  const start = top ? `transparent, black ${FADE}` : "black, black";
  const end = bottom ? `black calc(100% - ${FADE}), transparent` : "black, black";
  return `linear-gradient(to bottom, ${start}, ${end})`;
}

export function ScrollArea({ className, children, fadeEdges = false, ...props }: ScrollAreaProps) {
  const viewport = useRef<HTMLDivElement>(null);
  const [beyond, setBeyond] = useState({ top: false, bottom: false });

  const measure = useCallback(() => {
    const el = viewport.current;
    if (!el || !fadeEdges) return;
    const top = el.scrollTop > 0;
    const bottom = el.scrollTop + el.clientHeight < el.scrollHeight - 1;
    setBeyond((prev) => (prev.top === top && prev.bottom === bottom ? prev : { top, bottom }));
  }, [fadeEdges]);

  useEffect(() => {
    const el = viewport.current;
    if (!el || !fadeEdges || typeof ResizeObserver === "undefined") return;
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    if (el.firstElementChild) observer.observe(el.firstElementChild);
    return () => observer.disconnect();
  }, [fadeEdges, measure]);

  const mask = fadeEdges ? edgeMask(beyond.top, beyond.bottom) : undefined;
  return (
    <ScrollAreaPrimitive.Root type="scroll" className={cn("relative overflow-hidden", className)} {...props}>
      <ScrollAreaPrimitive.Viewport
        ref={viewport}
        onScroll={measure}
        className="size-full rounded-[inherit]"
        style={mask ? { maskImage: mask, WebkitMaskImage: mask } : undefined}
      >
        {children}
      </ScrollAreaPrimitive.Viewport>
      <ScrollBar orientation="vertical" />
      <ScrollBar orientation="horizontal" />
      <ScrollAreaPrimitive.Corner />
    </ScrollAreaPrimitive.Root>
  );
}

export function ScrollBar({ className, orientation = "vertical", ...props }: ComponentProps<typeof ScrollAreaPrimitive.Scrollbar>) {
  return (
    <ScrollAreaPrimitive.Scrollbar
      orientation={orientation}
      className={cn("flex touch-none p-px transition-opacity select-none", orientation === "vertical" ? "h-full w-2" : "h-2 flex-col", className)}
      {...props}
    >
      <ScrollAreaPrimitive.Thumb className="relative flex-1 rounded-full bg-foreground/20" />
    </ScrollAreaPrimitive.Scrollbar>
  );
}
