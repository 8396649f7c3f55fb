import type { HTMLAttributes } from "react";
import { cn } from "../../lib/format";

/** A muted placeholder with a moving sheen, shown while content loads. */
export function Skeleton({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={cn("relative overflow-hidden rounded-md bg-muted", className)} aria-hidden="true" {...props}>
      <div
        className="absolute inset-0 bg-gradient-to-r from-transparent via-foreground/5 to-transparent"
        style={{ animation: "quill-shimmer 1.6s ease-in-out infinite" }}
      />
    </div>
  );
}
