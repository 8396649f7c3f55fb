import { ArrowDownLeft, ArrowUpRight } from "lucide-react";
import { Tab, TabRow } from "../../components/ui/tabs";
import { cn } from "../../lib/format";
import type { FlowScreen } from "./useTransferOutlet";

/** Send or Receive: the two halves of the transfer section. */
export function FlowSwitch({ flowScreen, onChange }: { flowScreen: FlowScreen; onChange: (screen: FlowScreen) => void }) {
  const base = "flex cursor-pointer items-center gap-1.5 rounded-lg border px-4 py-1.5 text-xs font-medium transition-colors";
  const idle = "border-transparent bg-transparent text-[var(--text-secondary)] hover:bg-[var(--nav-hover-bg)]";
  return (
    <div className="flex justify-center border-b border-[var(--border-subtle)] pb-3">
      <TabRow value={flowScreen} onValueChange={onChange} className="flex gap-1 rounded-xl border border-[var(--border-subtle)] p-1">
        <Tab
          value="send"
          className={cn(base, flowScreen === "send" ? "border-[var(--nav-active-border)] bg-[var(--nav-active-bg)] text-[var(--nav-active-color)]" : idle)}
        >
          <ArrowUpRight className="size-3.5" /> Send
        </Tab>
        <Tab
          value="receive"
          className={cn(base, flowScreen === "receive" ? "text-[var(--app-accent-green)]" : idle)}
          style={flowScreen === "receive" ? { background: "rgba(34,197,94,0.15)", border: "1px solid rgba(34,197,94,0.25)" } : undefined}
        >
          <ArrowDownLeft className="size-3.5" /> Receive
        </Tab>
      </TabRow>
    </div>
  );
}
