// PLACEHOLDER — the Receive screen (ReceivePanel in pages/receive/ReceivePanel.tsx)
// is built separately; at merge TransferPage renders ReceivePanel here with the
// same props and this file is deleted.
import { ArrowDownLeft } from "lucide-react";

export interface ReceivePanelProps {
  prefillTicket: string;
  prefillPassword: string;
  onTicketConsumed: () => void;
  onTransferStateChange: (isReceiving: boolean) => void;
}

export function ReceivePanel({ prefillTicket }: ReceivePanelProps) {
  return (
    <div data-placeholder="receive-panel" className="flex flex-1 flex-col items-center justify-center gap-2 rounded-2xl border border-dashed border-[var(--border-subtle)] p-6 text-center text-sm text-[var(--text-muted)]">
      <ArrowDownLeft className="size-5 text-[#22C55E]" />
      Receive
      {prefillTicket && <span className="max-w-full truncate font-mono text-xs">{prefillTicket}</span>}
    </div>
  );
}
