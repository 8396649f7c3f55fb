import { Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { generatePairCode } from "../../lib/cloud/client";
import { Modal, ModalTitle } from "../../components/ui/modal";
import { closePairingWindow, openPairingWindow, pairingEndText, type PairingWindow } from "../../lib/cloud/inbox";

const CODE_SECONDS = 60;
const POLL_MS = 3_000;

/**
 * The strip that offers a pairing code. While a code is shown the inbox answers
 * the first pairing note and takes its sender as the partner once it confirms
 * the code; a code that ends unused says why. At expiry, on cancel and before
 * each new code both timers stop, so nothing arriving later counts.
 */
export function PairCodePanel({ deviceId, deviceName, refresh }: { deviceId: string; deviceName: string; refresh(): void }) {
  const [code, setCode] = useState<string | null>(null);
  const [seconds, setSeconds] = useState(0);
  const [generating, setGenerating] = useState(false);
  const [open, setOpen] = useState(false);
  const [partner, setPartner] = useState<string | null>(null);
  const [ended, setEnded] = useState<string | null>(null);
  const timers = useRef<{ countdown?: ReturnType<typeof setInterval>; poll?: ReturnType<typeof setInterval>; window?: PairingWindow }>({});

  /** Closes the strip a while after "Connected!"; a new code or leaving the page cancels it. */
  const closeTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const stopTimers = () => {
    clearInterval(timers.current.countdown);
    clearInterval(timers.current.poll);
    if (timers.current.window) closePairingWindow(timers.current.window);
    timers.current = {};
  };
  useEffect(
    () => () => {
      stopTimers();
      clearTimeout(closeTimer.current);
    },
    [],
  );

  const cancel = () => {
    stopTimers();
    setCode(null);
    setSeconds(0);
    setEnded(null);
    setOpen(false);
  };

  const generate = async () => {
    stopTimers();
    clearTimeout(closeTimer.current);
    setOpen(true);
    setGenerating(true);
    setCode(null);
    setPartner(null);
    setEnded(null);
    try {
      const next = await generatePairCode(deviceId, deviceName);
      if (!next) {
        setOpen(false);
        return;
      }
      setCode(next);
      setSeconds(CODE_SECONDS);
      const window: PairingWindow = {
        code: next,
        ownerId: deviceId,
        since: Date.now() - 5_000,
        onPartner: ({ name }) => {
          stopTimers();
          setCode(null);
          setSeconds(0);
          setPartner(name);
          closeTimer.current = setTimeout(() => {
            setPartner(null);
            setOpen(false);
          }, 2_500);
        },
        onEnded: (end) => {
          stopTimers();
          setCode(null);
          setSeconds(0);
          setEnded(pairingEndText(end));
        },
      };
      openPairingWindow(window);
      timers.current.window = window;
      timers.current.poll = setInterval(refresh, POLL_MS);
      timers.current.countdown = setInterval(() => {
        setSeconds((s) => {
          if (s <= 1) {
            stopTimers();
            setCode(null);
            setOpen(false);
            return 0;
          }
          return s - 1;
        });
      }, 1_000);
    } catch {
      // The window stays open without a code until cancelled.
    } finally {
      setGenerating(false);
    }
  };

  const low = seconds < 15;
  const circumference = 2 * Math.PI * 28;
  return (
    <>
      <div className="flex items-center justify-between border-b border-border px-3 py-2 text-xs">
        <span className="text-muted-foreground">{code ? `Active code: ${code}` : "Generate a code so others can send you tickets"}</span>
        <button type="button" className="rounded-md bg-[#5B50F0] px-2 py-1 font-medium text-white" onClick={() => (code ? setOpen(true) : void generate())}>
          {generating ? "…" : code ? "View" : "Generate"}
        </button>
      </div>
      {open && (
        <Modal
          label="Your Pair Code"
          onClose={cancel}
          overlayClassName="items-center bg-black/55 backdrop-blur-sm"
          className="min-w-[220px] rounded-2xl border border-border bg-card p-5 text-center shadow-xl"
        >
          <ModalTitle className="text-sm font-semibold">Your Pair Code</ModalTitle>
          <p className="mb-3 text-xs text-muted-foreground">Share this with the sender so they can find your inbox</p>
          {partner ? (
            <div className="flex flex-col items-center gap-1">
              <div className="flex size-12 items-center justify-center rounded-xl bg-[#22C55E]/20 text-xl text-[#22C55E]">✓</div>
              <p className="font-semibold text-[#22C55E]">Connected!</p>
              <p className="text-xs">
                <b>{partner}</b> joined your inbox
              </p>
            </div>
          ) : generating ? (
            <Loader2 className="mx-auto size-6 animate-spin" />
          ) : ended ? (
            <p role="alert" className="mx-auto max-w-[220px] text-sm text-[#EF4444]">
              {ended}
            </p>
          ) : (
            <div className="flex flex-col items-center gap-3">
              <svg width="72" height="72" viewBox="0 0 72 72" aria-label={`${seconds}s`}>
                <circle cx="36" cy="36" r="28" fill="none" stroke="currentColor" strokeOpacity="0.15" strokeWidth="3" />
                <circle
                  cx="36"
                  cy="36"
                  r="28"
                  fill="none"
                  stroke={low ? "#EF4444" : "#5B50F0"}
                  strokeWidth="3"
                  strokeDasharray={`${(seconds / CODE_SECONDS) * circumference} ${circumference}`}
                  transform="rotate(-90 36 36)"
                />
                <text x="36" y="41" textAnchor="middle" fontSize="14" fontWeight="bold" fill={low ? "#EF4444" : "currentColor"}>
                  {seconds}s
                </text>
              </svg>
              <div className="flex gap-2" data-testid="pair-code">
                {(code ?? "----").split("").map((c, i) => (
                  <span key={i} className="flex size-10 items-center justify-center rounded-lg border border-border font-mono text-xl font-bold">
                    {code ? c : "-"}
                  </span>
                ))}
              </div>
            </div>
          )}
          {!partner && (
            <div className="mt-4 flex justify-center gap-2">
              <button type="button" className="rounded-md px-3 py-1 text-xs text-[#EF4444]" onClick={cancel}>
                Cancel
              </button>
              <button type="button" className="rounded-md border border-border px-3 py-1 text-xs" disabled={generating} onClick={() => void generate()}>
                New Code
              </button>
            </div>
          )}
        </Modal>
      )}
    </>
  );
}
