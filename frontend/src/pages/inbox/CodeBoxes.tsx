import { useRef } from "react";
import { cn } from "../../lib/format";

/** Four boxes of one decimal digit each; typing moves forward, Backspace in an empty box moves back. */
export function CodeBoxes({ digits, onChange, disabled }: { digits: string[]; onChange(digits: string[]): void; disabled?: boolean }) {
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  return (
    <div className="flex justify-center gap-2">
      {digits.map((digit, i) => (
        <input
          key={i}
          ref={(el) => {
            refs.current[i] = el;
          }}
          aria-label={`Digit ${i + 1}`}
          inputMode="numeric"
          value={digit}
          disabled={disabled}
          maxLength={1}
          onChange={(e) => {
            const value = e.target.value;
            if (value !== "" && !/^\d$/.test(value)) return;
            const next = [...digits];
            next[i] = value;
            onChange(next);
            if (value && i < digits.length - 1) refs.current[i + 1]?.focus();
          }}
          onKeyDown={(e) => {
            if (e.key === "Backspace" && digit === "" && i > 0) refs.current[i - 1]?.focus();
          }}
          className={cn(
            "size-12 rounded-xl border border-border bg-background text-center font-mono text-2xl font-bold outline-none",
            digit && "border-[#5B50F0] shadow-[0_0_12px_rgba(91,80,240,0.35)]",
          )}
        />
      ))}
    </div>
  );
}

export const EMPTY_CODE = ["", "", "", ""];
