// A stand-in for lib/bridge in unit tests:
//   vi.mock("../lib/bridge", () => import("../test/fakeBridge"));
// Commands are answered by handlers the test registers; events are emitted by the test.
import { vi } from "vitest";
import type { CommandArgs, EventHandler, Unlisten } from "../lib/bridge";

import { CommandError, errorText, readCommandError } from "../lib/bridge-errors";

export { CommandError, ContractError, errorText, kindOf, NATIVE_EVENT, OUTSIDE_SHELL_TEXT } from "../lib/bridge-errors";

type Handler = (args: CommandArgs) => unknown;

// Kept on the global object so a test that reloads modules still talks to the same fake.
interface FakeState {
  invoke: ReturnType<typeof makeInvoke>;
  handlers: Map<string, Handler>;
  listeners: Map<string, Set<EventHandler<unknown>>>;
  label: string;
  /** The answers to the window's label, as asked for since the last reset. */
  labelAnswers?: Promise<string>[];
}
const holder = globalThis as { __quillFakeBridge?: FakeState };
const state: FakeState = (holder.__quillFakeBridge ??= { invoke: makeInvoke(), handlers: new Map(), listeners: new Map(), label: "main" });
const { handlers, listeners } = state;

function makeInvoke() {
  return vi.fn(async (cmd: string, args?: CommandArgs): Promise<unknown> => {
    const handler = holder.__quillFakeBridge?.handlers.get(cmd);
    if (!handler) throw new CommandError(cmd, `Command ${cmd} not found`);
    try {
      return await handler(args ?? {});
    } catch (error) {
      const { message, kind } = readCommandError(errorText(error));
      throw new CommandError(cmd, message, kind);
    }
  });
}

export const invokeCommand = state.invoke;

export function listenEvent<T = unknown>(name: string, handler: EventHandler<T>): Unlisten {
  const set = listeners.get(name) ?? new Set();
  listeners.set(name, set);
  set.add(handler as EventHandler<unknown>);
  return () => set.delete(handler as EventHandler<unknown>);
}

export const isInsideShell = () => true;
export const windowLabel = () => {
  const answer = Promise.resolve(state.label);
  (state.labelAnswers ??= []).push(answer);
  return answer;
};

/** Test controls. */
export const fake = {
  /** Answers a command; a handler that throws makes the command fail with that text. */
  handle(cmd: string, handler: Handler) {
    handlers.set(cmd, handler);
  },
  /** The handler now answering a command. */
  handler(cmd: string): Handler {
    const handler = handlers.get(cmd);
    if (!handler) throw new Error(`no fake handler for ${cmd}`);
    return handler;
  },
  /** Makes a command fail with a text, as the shell would. */
  refuse(cmd: string, text = `Command ${cmd} not allowed by ACL`) {
    handlers.set(cmd, () => {
      throw text;
    });
  },
  /** Makes a command fail with a kind, as a command that names its failures does. */
  refuseWithKind(cmd: string, kind: string, message = `${cmd} failed`) {
    handlers.set(cmd, () => {
      throw JSON.stringify({ kind, message });
    });
  },
  emit(name: string, payload: unknown = null) {
    for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
  },
  setWindowLabel(value: string) {
    state.label = value;
  },
  /** Settles, with the labels given, once every label asked for so far has been answered. */
  labelsAnswered(): Promise<string[]> {
    return Promise.all(state.labelAnswers ?? []);
  },
  /** The commands called so far, with their arguments. */
  calls(cmd?: string): CommandArgs[] {
    return invokeCommand.mock.calls.filter(([name]) => cmd === undefined || name === cmd).map(([, args]) => args ?? {});
  },
  /** The names of the commands called so far, in order. */
  invokedNames(): string[] {
    return invokeCommand.mock.calls.map(([name]) => name);
  },
  reset() {
    handlers.clear();
    listeners.clear();
    state.label = "main";
    state.labelAnswers = [];
    invokeCommand.mockClear();
  },
};
