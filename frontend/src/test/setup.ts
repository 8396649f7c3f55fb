import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// The suite runs beside C++ builds and tests, on machines far busier than a
// user's: a wait for what a screen shows or a store holds ends as soon as it
// holds, and its limit only decides how long a test that is already broken
// takes to say so. Both waiting helpers get the same generous limit; a test
// that passes its own limit gets at least this one.
const patience = 60_000;
configure({ asyncUtilTimeout: patience });

type WaitForOptions = Parameters<typeof vi.waitFor>[1];
const waitForWithin = vi.waitFor;
vi.waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: WaitForOptions) => {
  const given = typeof options === "number" ? { timeout: options } : (options ?? {});
  return waitForWithin(callback, { ...given, timeout: Math.max(given.timeout ?? 0, patience) });
}) as typeof vi.waitFor;

afterEach(() => {
  cleanup();
  localStorage.clear();
});
