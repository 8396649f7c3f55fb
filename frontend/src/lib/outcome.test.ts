import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "./bridge-errors";
import { NOT_DONE_TEXT, outcomeOf, useOutcome, type OutcomeTexts } from "./outcome";

afterEach(() => vi.useRealTimers());

describe("outcomeOf", () => {
  const cases: [string, () => unknown, OutcomeTexts, { ok: true; value: unknown } | { ok: false; error: string }][] = [
    ["an answer", async () => ({ id: "7" }), {}, { ok: true, value: { id: "7" } }],
    ["a null answer (a command that answers nothing)", async () => null, {}, { ok: true, value: null }],
    ["an answer of 0 or an empty text", () => "", {}, { ok: true, value: "" }],
    ["true", () => true, {}, { ok: true, value: true }],
    ["false", async () => false, {}, { ok: false, error: NOT_DONE_TEXT }],
    ["false, with the caller's words", () => false, { refused: "Nobody was added" }, { ok: false, error: "Nobody was added" }],
    ["a refused command", () => Promise.reject(new CommandError("set_close_to_tray", "Command set_close_to_tray not allowed by ACL")), {}, { ok: false, error: "Command set_close_to_tray not allowed by ACL" }],
    ["a rejection with a text", () => Promise.reject("disk full"), {}, { ok: false, error: "disk full" }],
    ["a failure thrown before any promise", () => { throw new Error("no store"); }, {}, { ok: false, error: "no store" }],
    ["a failure without a text", () => Promise.reject(new Error("  ")), { refused: "Not saved" }, { ok: false, error: "Not saved" }],
    ["a failure in the caller's words", () => Promise.reject(new TypeError("Failed to fetch")), { describe: () => "Network error" }, { ok: false, error: "Network error" }],
  ];
  it.each(cases)("%s", async (_name, operation, texts, expected) => {
    expect(await outcomeOf(operation, texts)).toEqual(expected);
  });
});

describe("useOutcome", () => {
  it("shows a success only after the answer, for the time asked", async () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useOutcome(1_500));
    let answer!: (value: null) => void;
    let pending!: Promise<unknown>;
    act(() => {
      pending = result.current.run(() => new Promise<null>((resolve) => (answer = resolve)));
    });
    expect(result.current).toMatchObject({ busy: true, done: false, error: null });
    await act(async () => {
      answer(null);
      await pending;
    });
    expect(result.current).toMatchObject({ busy: false, done: true, error: null });
    act(() => vi.advanceTimersByTime(1_499));
    expect(result.current.done).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.done).toBe(false);
  });

  it("keeps a failure's text until the next run, and a late answer of an earlier run changes nothing", async () => {
    const { result } = renderHook(() => useOutcome());
    await act(() => result.current.run(() => Promise.reject(new Error("The settings file is read-only"))));
    expect(result.current).toMatchObject({ busy: false, done: false, error: "The settings file is read-only" });

    let slow!: (value: boolean) => void;
    let first!: Promise<unknown>;
    act(() => {
      first = result.current.run(() => new Promise<boolean>((resolve) => (slow = resolve)));
    });
    expect(result.current.error).toBeNull();
    await act(() => result.current.run(() => false, { refused: "Not added" }));
    await act(async () => {
      slow(true);
      await first;
    });
    expect(result.current).toMatchObject({ done: false, error: "Not added" });
    act(() => result.current.reset());
    expect(result.current).toMatchObject({ busy: false, done: false, error: null });
  });
});
