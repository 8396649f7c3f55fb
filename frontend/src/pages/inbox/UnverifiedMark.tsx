import { ShieldAlert } from "lucide-react";
import { cn } from "../../lib/format";

export const UNVERIFIED_CONTACT_TITLE = "Added because it wrote to this inbox, not by pairing or an invitation: its name is its own claim";

/** Marks a contact or a message whose sender this device could not verify. */
export function UnverifiedMark({ title, className }: { title: string; className?: string }) {
  return (
    <span title={title} className={cn("inline-flex shrink-0 items-center gap-0.5 rounded-full bg-[#F59E0B]/15 px-1.5 py-0.5 text-[9px] font-medium text-[#B45309]", className)}>
      <ShieldAlert className="size-2.5" aria-hidden />
      Unverified sender
    </span>
  );
}
