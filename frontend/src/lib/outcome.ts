import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "./bridge-errors";

// A screen shows a success (a check mark, "Saved", "Sent") only once the
// operation answered success. `outcomeOf` runs an operation and reads its
// answer: a thrown error or a rejected promise (a refused command rejects with
// the shell's text) is a failure, and so is an answer of `false` (an operation
// that declined without saying why). Any other answer is a success.

export type Outcome<T = unknown> = { ok: true; value: T } | { ok: false; error: string };

export interface OutcomeTexts {
  /** What a `false` answer, or a failure without a text, says. */
  refused?: string;
  /** The text of a thrown failure (the failure's own message by default). */
  describe?(error: unknown): string;
}

export const NOT_DONE_TEXT = "It did not go through";

export async function outcomeOf<T>(operation: () => T | PromiseLike<T>, texts: OutcomeTexts = {}): Promise<Outcome<Exclude<T, false>>> {
  const refused = texts.refused ?? NOT_DONE_TEXT;
  let value: T;
  try {
    value = await operation();
  } catch (error) {
    const text = (texts.describe ?? errorText)(error).trim();
    return { ok: false, error: text || refused };
  }
  if (value === false) return { ok: false, error: refused };
  return { ok: true, value: value as Exclude<T, false> };
}

/** Failure texts kept by id (a message, an invitation): sets one, or clears it with null. */
export function withFailure(failed: Readonly<Record<string, string>>, id: string, text: string | null): Record<string, string> {
  const rest = Object.fromEntries(Object.entries(failed).filter(([key]) => key !== id));
  return text === null ? rest : { ...rest, [id]: text };
}

export interface ShownOutcome {
  /** The operation is running. */
  busy: boolean;
  /** It answered success (for `holdMs` after the answer). */
  done: boolean;
  /** Why the last run failed; kept until the next run. */
  error: string | null;
  run<T>(operation: () => T | PromiseLike<T>, texts?: OutcomeTexts): Promise<Outcome<Exclude<T, false>>>;
  /** Back to nothing shown. */
  reset(): void;
}

/**
 * The outcome of a screen's action as the screen shows it: the success for
 * `holdMs` (for good when omitted), the failure's text until the next run.
 */
export function useOutcome(holdMs?: number): ShownOutcome {
  const [state, setState] = useState<{ busy: boolean; done: boolean; error: string | null }>({ busy: false, done: false, error: null });
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const runs = useRef(0);
  useEffect(() => () => clearTimeout(timer.current), []);

  const reset = useCallback(() => {
    clearTimeout(timer.current);
    runs.current += 1;
    setState({ busy: false, done: false, error: null });
  }, []);

  const run = useCallback(
    async <T,>(operation: () => T | PromiseLike<T>, texts?: OutcomeTexts) => {
      clearTimeout(timer.current);
      const current = ++runs.current;
      setState({ busy: true, done: false, error: null });
      const outcome = await outcomeOf(operation, texts);
      // A later run (or a reset) owns what is shown.
      if (current !== runs.current) return outcome;
      setState({ busy: false, done: outcome.ok, error: outcome.ok ? null : outcome.error });
      if (outcome.ok && holdMs !== undefined) {
        timer.current = setTimeout(() => setState((s) => (s.done ? { ...s, done: false } : s)), holdMs);
      }
      return outcome;
    },
    [holdMs],
  );

  return { ...state, run, reset };
}
