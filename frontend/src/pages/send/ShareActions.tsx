import { Inbox, QrCode } from "lucide-react";
import { useCallback, useState } from "react";
import { Button } from "../../components/ui/button";
import { isCloudEnabled } from "../../lib/cloud/config";
import { SendViaInboxModal as SendViaInboxDialog } from "../inbox/SendViaInboxModal";
import { TicketQrModal } from "./TicketQrModal";

export interface ShareActionsProps {
  ticket: string;
  fileName?: string;
  fileSize?: number;
  transferPassword?: string;
}

/** Passing the ticket on: through the inbox, or as a QR code. */
export function ShareActions({ ticket, fileName, fileSize, transferPassword }: ShareActionsProps) {
  const [inboxOpen, setInboxOpen] = useState(false);
  const [qrOpen, setQrOpen] = useState(false);
  const closeQr = useCallback(() => setQrOpen(false), []);
  return (
    <>
      {!qrOpen && (
        <div className="flex gap-2">
          {/* Sending through the inbox needs the cloud service; without it the QR code is the one way offered. */}
          {isCloudEnabled() ? (
            <>
              <Button variant="outline" className="flex-1" onClick={() => setInboxOpen(true)}>
                <Inbox className="size-4" /> Send via Inbox
              </Button>
              <Button variant="outline" size="icon" title="Show QR Code" aria-label="Show QR Code" onClick={() => setQrOpen(true)}>
                <QrCode className="size-4" />
              </Button>
            </>
          ) : (
            <Button variant="outline" className="flex-1" aria-label="Show QR Code" onClick={() => setQrOpen(true)}>
              <QrCode className="size-4" /> Show QR Code
            </Button>
          )}
        </div>
      )}
      {inboxOpen && <SendViaInboxDialog ticket={ticket} transferPassword={transferPassword} onClose={() => setInboxOpen(false)} />}
      {qrOpen && <TicketQrModal ticket={ticket} fileName={fileName} fileSize={fileSize} onClose={closeQr} />}
    </>
  );
}
