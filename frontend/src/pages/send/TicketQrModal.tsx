import * as Dialog from "@radix-ui/react-dialog";
import { Download, X } from "lucide-react";
import QRCode from "qrcode";
import { useEffect, useState } from "react";
import { Button } from "../../components/ui/button";
import { onNativeEvent } from "../../lib/commands";
import { formatBytes } from "../../lib/format";
import { saveDownload } from "../../lib/shell/download";
import { isDarkAppearance, qrColours } from "../../lib/sendView";
import { useThemeStore } from "../../stores/theme";

export interface TicketQrModalProps {
  ticket: string;
  fileName?: string;
  fileSize?: number;
  onClose: () => void;
}

const SAVED_MS = 2000;
const QR_FILE_NAME = "quillferry-ticket-qr.png";

/** The ticket as a QR code to scan from another device; it closes once a receiver connects. */
export function TicketQrModal({ ticket, fileName, fileSize, onClose }: TicketQrModalProps) {
  // The dialog mounts its content after its own first render: follow the element itself.
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  const theme = useThemeStore((state) => state.activeTheme);
  const [failed, setFailed] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [colours, setColours] = useState(() => qrColours(isDarkAppearance()));

  // The appearance follows the theme, which the document applies after this render.
  useEffect(() => {
    const timer = setTimeout(() => setColours(qrColours(isDarkAppearance())), 0);
    return () => clearTimeout(timer);
  }, [theme]);

  useEffect(() => {
    if (!canvas) return;
    QRCode.toCanvas(canvas, ticket, { width: 280, margin: 2, errorCorrectionLevel: "M", color: colours })
      .then(() => setFailed(false))
      .catch((error: unknown) => {
        console.error("Failed to generate QR code:", error);
        setFailed(true);
      });
  }, [canvas, ticket, colours]);

  useEffect(() => onNativeEvent("quill:transfer-started", onClose), [onClose]);

  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(false), SAVED_MS);
    return () => clearTimeout(timer);
  }, [saved]);

  // "Saved!" only once the shell has written the file.
  const save = () => {
    if (!canvas || saving) return;
    setSaving(true);
    setSaved(false);
    setSaveError(null);
    saveDownload(canvas.toDataURL("image/png"), QR_FILE_NAME).then(
      () => {
        setSaving(false);
        setSaved(true);
      },
      (error: unknown) => {
        console.error("Failed to save the QR image:", error);
        setSaving(false);
        setSaveError(error instanceof Error ? error.message : String(error));
      },
    );
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="quill-fade-in fixed inset-0 z-50 bg-black/70 backdrop-blur-sm" />
        <Dialog.Content
          aria-describedby={undefined}
          className="quill-slide-up fixed top-1/2 left-1/2 z-50 flex w-[340px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col items-center gap-4 rounded-2xl border border-[var(--border-subtle)] bg-[var(--card)] p-5 text-[var(--text-primary)] shadow-2xl"
        >
          <div className="flex w-full items-start justify-between gap-3">
            <div className="min-w-0">
              <Dialog.Title className="text-base font-semibold">Scan to Receive</Dialog.Title>
              {fileName && (
                <p className="truncate text-xs text-[var(--text-muted)]">
                  {fileName}
                  {fileSize !== undefined ? ` · ${formatBytes(fileSize)}` : ""}
                </p>
              )}
            </div>
            <Dialog.Close asChild>
              <Button variant="ghost" size="icon-sm" aria-label="Close">
                <X className="size-4" />
              </Button>
            </Dialog.Close>
          </div>
          <div className="rounded-xl p-2" style={{ background: colours.light }}>
            {failed ? (
              <p className="flex size-[280px] items-center justify-center text-sm text-red-500">Failed to generate QR code</p>
            ) : (
              <canvas ref={setCanvas} data-testid="ticket-qr" className="block" />
            )}
          </div>
          <p className="text-center text-xs text-[var(--text-muted)]">Open QuillFerry on another device and scan this code to receive the file</p>
          {!failed && (
            <Button variant="outline" className="w-full" disabled={saving} onClick={save}>
              <Download className="size-4" />
              {saved ? <span className="text-green-500">Saved!</span> : "Save QR Image"}
            </Button>
          )}
          {saveError !== null && (
            <p role="alert" className="text-center text-xs text-red-500" title={saveError}>
              The image was not saved.
            </p>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
