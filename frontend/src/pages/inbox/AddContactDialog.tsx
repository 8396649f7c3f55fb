import { X } from "lucide-react";
import { useState } from "react";
import { cloudFailureText } from "../../lib/cloud/client";
import type { InboxContact } from "../../lib/cloud/records";
import { completePairing, lookUpPairCode, type PairCandidate } from "../../lib/cloud/joining";
import { NETWORK_ERROR_TEXT } from "../../lib/cloud/send";
import { Modal, ModalTitle } from "../../components/ui/modal";
import { CodeBoxes, EMPTY_CODE } from "./CodeBoxes";

export function pairErrorText(error: unknown): string {
  return cloudFailureText(error, NETWORK_ERROR_TEXT);
}

/** Adds a contact by the code its device shows; the device is named before it is added. */
export function AddContactDialog({ myDeviceId, myDeviceName, onAdd, onClose }: { myDeviceId: string; myDeviceName: string; onAdd(contact: InboxContact): void; onClose(): void }) {
  const [digits, setDigits] = useState(EMPTY_CODE);
  const [verifying, setVerifying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<PairCandidate | null>(null);
  const complete = digits.every((d) => d !== "");

  const verify = async () => {
    if (!complete) return;
    setVerifying(true);
    setError(null);
    try {
      setFound(await lookUpPairCode(digits.join("")));
    } catch (e) {
      setError(pairErrorText(e));
    } finally {
      setVerifying(false);
    }
  };

  const confirm = async () => {
    if (!found) return;
    setVerifying(true);
    setError(null);
    try {
      onAdd(await completePairing(found, myDeviceId, myDeviceName));
    } catch (e) {
      setError(pairErrorText(e));
    } finally {
      setVerifying(false);
    }
  };

  return (
    <Modal
      label="Add Contact"
      onClose={onClose}
      closeOnOutsidePress={false}
      overlayClassName="items-center bg-black/50"
      className="w-80 rounded-2xl border border-border bg-card p-5 shadow-xl"
    >
      <div className="mb-2 flex items-center justify-between">
        <ModalTitle className="text-sm font-semibold">Add Contact</ModalTitle>
        <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 hover:bg-accent">
          <X className="size-4" />
        </button>
      </div>
      {found ? (
        <div className="flex flex-col gap-3 text-sm">
          <p>
            This code belongs to <b>{found.deviceName}</b> <span className="font-mono text-xs text-muted-foreground">({found.deviceId.slice(0, 8)})</span>.
          </p>
          {error && <p className="text-xs text-[#EF4444]">{error}</p>}
          <div className="flex justify-end gap-2">
            <button type="button" className="rounded-md px-3 py-1 text-xs" onClick={() => setFound(null)}>
              Back
            </button>
            <button type="button" disabled={verifying} className="rounded-md bg-[#5B50F0] px-3 py-1 text-xs font-medium text-white" onClick={() => void confirm()}>
              Add {found.deviceName}
            </button>
          </div>
        </div>
      ) : (
        <>
          <p className="mb-3 text-xs text-muted-foreground">Ask them to open Quill Inbox and generate a pair code.</p>
          <CodeBoxes
            digits={digits}
            onChange={(next) => {
              setDigits(next);
              setError(null);
            }}
          />
          {error && <p className="mt-2 text-center text-xs text-[#EF4444]">{error}</p>}
          <button
            type="button"
            disabled={!complete || verifying}
            onClick={() => void verify()}
            className="mt-4 w-full rounded-lg bg-[#5B50F0] py-2 text-sm font-medium text-white disabled:opacity-50"
          >
            {verifying ? "Verifying…" : "Verify & Add"}
          </button>
        </>
      )}
    </Modal>
  );
}
