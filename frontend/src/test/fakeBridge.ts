// A stand-in for lib/bridge in unit tests:
//   vi.mock("../lib/bridge", () => import("../test/fakeBridge"));
// Commands are answered by handlers the test registers; events are emitted by the test.
import { vi } from "vitest";
import type { CommandArgs, EventHandler, Unlisten } from "../lib/bridge";

import { CommandError, errorText } from "../lib/bridge-errors";

export { CommandError, errorText, NATIVE_EVENT, OUTSIDE_SHELL_TEXT } from "../lib/bridge-errors";

type Handler = (args: CommandArgs) => unknown;

const handlers = new Map<string, Handler>();
const listeners = new Map<string, Set<EventHandler<unknown>>>();
let label = "main";

export const invokeCommand = vi.fn(async (cmd: string, args?: CommandArgs): Promise<unknown> => {
  const handler = handlers.get(cmd);
  if (!handler) throw new CommandError(cmd, `Command ${cmd} not found`);
  try {
    return await handler(args ?? {});
  } catch (error) {
    throw new CommandError(cmd, errorText(error));
  }
});

export function listenEvent<T = unknown>(name: string, handler: EventHandler<T>): Unlisten {
  const set = listeners.get(name) ?? new Set();
  listeners.set(name, set);
  set.add(handler as EventHandler<unknown>);
  return () => set.delete(handler as EventHandler<unknown>);
}

export function onceEvent<T = unknown>(name: string): Promise<T> {
  return new Promise((resolve) => {
    const stop = listenEvent<T>(name, (payload) => {
      stop();
      resolve(payload);
    });
  });
}

export const isInsideShell = () => true;
export const windowLabel = () => Promise.resolve(label);

/** Test controls. */
export const fake = {
  /** Answers a command; a handler that throws makes the command fail with that text. */
  handle(cmd: string, handler: Handler) {
    handlers.set(cmd, handler);
  },
  /** Makes a command fail with a text, as the shell would. */
  refuse(cmd: string, text = `Command ${cmd} not allowed by ACL`) {
    handlers.set(cmd, () => {
      throw text;
    });
  },
  emit(name: string, payload: unknown = null) {
    for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
  },
  setWindowLabel(value: string) {
    label = value;
  },
  /** The commands called so far, with their arguments. */
  calls(cmd?: string): CommandArgs[] {
    return invokeCommand.mock.calls.filter(([name]) => cmd === undefined || name === cmd).map(([, args]) => args ?? {});
  },
  reset() {
    handlers.clear();
    listeners.clear();
    label = "main";
    invokeCommand.mockClear();
  },
};
