import { Eye, EyeOff, Lock, Send, Square } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { TransferComplete } from "../../components/TransferComplete";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/format";
import { useTranslation } from "../../lib/i18n-react";
import { attachQueueRunner } from "../../flows/sendQueueRunner";
import { useTransferStore } from "../../stores/transfer";
import { FilePicker } from "./FilePicker";
import { MessageDialog } from "./MessageDialog";
import { SharingView } from "./SharingView";
import { TransferQueue } from "./TransferQueue";
import { useSender } from "./useSender";

const START_BUTTON = "w-full bg-gradient-to-r from-[#5B50F0] to-[#7C3AED] text-white shadow-[0_4px_20px_var(--app-primary-glow)] hover:opacity-95";

/** The "send" half of the transfer section. */
export function SendPage({ onTransferStateChange }: { onTransferStateChange?: (isSharing: boolean) => void }) {
  const { t } = useTranslation();
  const sender = useSender();
  const { controller, viewState, selectedPath, selectedPaths, isSharing, isBroadcastMode, setIsBroadcastMode } = sender;
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const passwordRef = useRef(password);
  useEffect(() => {
    passwordRef.current = password;
  }, [password]);

  // A password belongs to what it protects: it goes when the selection goes.
  const nothingSelected = !selectedPath && selectedPaths.length === 0;
  const [hadNothing, setHadNothing] = useState(nothingSelected);
  if (hadNothing !== nothingSelected) {
    setHadNothing(nothingSelected);
    if (nothingSelected) setPassword("");
  }

  useEffect(() => {
    if (viewState === "IDLE" && isBroadcastMode) setIsBroadcastMode(false);
  }, [viewState, isBroadcastMode, setIsBroadcastMode]);

  useEffect(() => {
    onTransferStateChange?.(isSharing);
  }, [isSharing, onTransferStateChange]);

  useEffect(() => attachQueueRunner(controller, () => passwordRef.current), [controller]);

  // Leaving the idle screen drops what was picked but never shared.
  useEffect(
    () => () => {
      if (useTransferStore.getState().viewState === "IDLE") useTransferStore.getState().clearSelection();
    },
    [],
  );

  const removePath = (path: string) => {
    const rest = selectedPaths.filter((entry) => entry !== path);
    if (rest.length === 0) sender.clearSelectedPath();
    else if (rest.length > 1) sender.handleMultiSelect(rest);
    else for (const last of rest) void sender.handleFileSelect(last);
  };

  const start = () => void sender.startSharing(password || undefined);

  let body;
  if (viewState === "SHARING" || viewState === "TRANSPORTING") {
    body = (
      <SharingView
        selectedPath={selectedPath}
        selectedPaths={selectedPaths}
        pathType={sender.pathType}
        ticket={sender.ticket}
        copySuccess={sender.copySuccess}
        transferProgress={sender.transferProgress}
        isTransporting={sender.isTransporting && !isBroadcastMode}
        isBroadcastMode={isBroadcastMode}
        currentFileIndex={sender.currentFileIndex}
        totalFileCount={sender.totalFileCount}
        onCopyTicket={() => void sender.copyTicket()}
        onSetBroadcast={setIsBroadcastMode}
        transferPassword={password || undefined}
      />
    );
  } else if (viewState === "SUCCESS" && sender.transferMetadata) {
    body = <TransferComplete metadata={sender.transferMetadata} onDone={() => void sender.resetForNewTransfer()} />;
  } else {
    body = (
      <div className="flex flex-col gap-4">
        <FilePicker
          onFileSelect={sender.handleFileSelect}
          onMultiSelect={sender.handleMultiSelect}
          selectedPath={selectedPath}
          selectedPaths={selectedPaths}
          isLoading={sender.isLoading}
          onClearSelection={sender.clearSelectedPath}
          onRemovePath={removePath}
        />
        {!nothingSelected && (
          <>
            <div className="flex flex-col gap-2 rounded-xl border border-[var(--border-subtle)] p-3">
              <label htmlFor="send-password" className="flex items-center gap-2 text-sm font-medium text-[var(--text-primary)]">
                <Lock className={cn("size-4", password ? "text-[var(--app-primary)]" : "text-[var(--text-muted)]")} />
                Password protect <span className="font-normal text-[var(--text-muted)]">(optional)</span>
              </label>
              <div className="relative">
                <input
                  id="send-password"
                  type={showPassword ? "text" : "password"}
                  value={password}
                  onChange={(event) => setPassword(event.target.value)}
                  placeholder="Leave blank for no password"
                  autoComplete="new-password"
                  className="h-9 w-full rounded-lg border border-[var(--input-border)] bg-[var(--input-bg)] px-3 pr-10 text-sm text-[var(--input-text)] outline-none placeholder:text-[var(--text-muted)] focus:border-[var(--app-primary)]"
                />
                <button
                  type="button"
                  tabIndex={-1}
                  aria-label={showPassword ? "Hide password" : "Show password"}
                  onClick={() => setShowPassword((shown) => !shown)}
                  className="absolute top-1/2 right-2 -translate-y-1/2 cursor-pointer text-[var(--text-muted)] hover:text-[var(--text-primary)]"
                >
                  {showPassword ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
                </button>
              </div>
              {/* The hint's line is always there, so the button below never moves as the password is typed. */}
              <p className="flex min-h-4 items-center gap-1 text-xs leading-4 text-[var(--text-muted)]" data-testid="password-hint">
                {password && (
                  <>
                    <Lock className="size-3 shrink-0" aria-hidden />
                    Receiver will be asked for this password before connecting
                  </>
                )}
              </p>
            </div>
            <Button size="lg" className={START_BUTTON} disabled={sender.isLoading} onClick={start}>
              {sender.isLoading ? (
                "Initializing..."
              ) : password ? (
                <>
                  <Lock className="size-4" aria-hidden />
                  Start Protected Transfer
                </>
              ) : (
                "Start Secure Transfer"
              )}
            </Button>
            <TransferQueue />
          </>
        )}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-center justify-between gap-3 pb-3">
        <div className="flex items-center gap-2 text-sm font-semibold text-[var(--text-primary)]">
          <Send className="size-4 text-[var(--app-primary)]" /> Send
        </div>
        {isSharing && (
          <Button variant="destructive" size="sm" onClick={() => void sender.stopSharing()}>
            <Square className="size-3.5" /> Stop
          </Button>
        )}
      </div>
      <div key={viewState} className="quill-slide-up min-h-0 flex-1 overflow-y-auto px-1 pt-2 pb-4">
        {body}
      </div>
      <MessageDialog
        dialog={sender.alertDialog}
        onClose={sender.closeAlert}
        actions={
          <>
            <Button variant="outline" onClick={sender.closeAlert}>
              {t("common:cancel")}
            </Button>
            <Button
              variant="destructive"
              onClick={() => {
                void sender.stopSharing();
                sender.closeAlert();
              }}
            >
              <Square className="size-3.5" /> {t("common:sender.stopSharing")}
            </Button>
          </>
        }
      />
    </div>
  );
}
