// The one channel between the page and the native shell.
//
// Page → shell: window.webkit.messageHandlers.quill.postMessage(message) answers
// with a promise: {kind:"invoke", cmd, args} gives the command's JSON value or
// rejects with its error text; {kind:"ready"} gives {window: label} and lets the
// shell deliver the events it queued for this window.
// Shell → page: a DOM CustomEvent "quill:native-event" with detail {event, payload}.
//
// Only lib/ and the stores import this module; screens use their wrappers.

import { answerMismatch, isCommandName, isEventName, payloadMismatch, type CommandName, type EventName, type PluginCommandName } from "../contract/contract";
import { CommandError, ContractError, errorText, kindOf, NATIVE_EVENT, OUTSIDE_SHELL_TEXT, readCommandError } from "./bridge-errors";

/** Arguments of a command: a JSON object; undefined members are left out. */
export type CommandArgs = Record<string, unknown>;

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface NativeEventDetail {
  event: string;
  payload: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quill?: ScriptMessageHandler } };
  }
}

export { CommandError, ContractError, errorText, kindOf, NATIVE_EVENT, OUTSIDE_SHELL_TEXT };

export type { PluginCommandName, PluginCommandOf } from "../contract/contract";
/** An event of the shell itself ("quill://drag-drop", "updater://download-progress"). */
export type ShellEventName = `${string}://${string}`;

function channel(): ScriptMessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.quill;
}

/** True when the page runs inside the application's own webview. */
export function isInsideShell(): boolean {
  return channel() !== undefined;
}

function cleanArgs(args: CommandArgs | undefined): CommandArgs {
  const out: CommandArgs = {};
  if (!args) return out;
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/**
 * Calls a native command; the promise rejects with a CommandError. The answer
 * of an application command is checked against the contract: one that breaks
 * it rejects with a ContractError (a CommandError) naming what is wrong.
 */
export async function invokeCommand<T = unknown>(cmd: CommandName | PluginCommandName, args?: CommandArgs): Promise<T> {
  const handler = channel();
  if (!handler) throw new CommandError(cmd, OUTSIDE_SHELL_TEXT);
  let answer: unknown;
  try {
    answer = await handler.postMessage({ kind: "invoke", cmd, args: cleanArgs(args) });
  } catch (error) {
    const { message, kind } = readCommandError(errorText(error));
    throw new CommandError(cmd, message, kind);
  }
  const broken = isCommandName(cmd) ? answerMismatch(cmd, answer) : undefined;
  if (broken !== undefined) throw new ContractError(cmd, broken);
  return answer as T;
}

export type EventHandler<T> = (payload: T) => void;
export type Unlisten = () => void;

/**
 * Listens for one native event name in this window. Returns the function that
 * stops listening; calling it twice is harmless. An application event whose
 * payload breaks the contract is logged and not handed on.
 */
export function listenEvent<T = unknown>(name: EventName | ShellEventName, handler: EventHandler<T>): Unlisten {
  if (typeof window === "undefined") return () => {};
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<NativeEventDetail>).detail;
    if (!detail || detail.event !== name) return;
    const broken = isEventName(name) ? payloadMismatch(name, detail.payload) : undefined;
    if (broken !== undefined) {
      console.error(new ContractError(name, broken).message);
      return;
    }
    handler(detail.payload as T);
  };
  window.addEventListener(NATIVE_EVENT, listener);
  return () => window.removeEventListener(NATIVE_EVENT, listener);
}

async function announceReady(): Promise<string> {
  const handler = channel();
  if (!handler) throw new CommandError("ready", OUTSIDE_SHELL_TEXT);
  const answer = (await handler.postMessage({ kind: "ready" })) as { window?: unknown } | null;
  if (!answer || typeof answer.window !== "string") {
    throw new CommandError("ready", "The shell did not name this window");
  }
  return answer.window;
}

// The page reports ready once, as soon as the bridge exists: the shell holds the
// window's events until then, and the answer names the window.
const readyAnswer: Promise<string> = announceReady();
// A page outside the shell has no label; nobody needs to see that rejection twice.
readyAnswer.catch(() => {});

/** The label of the window this page runs in ("main", "dropzone", "tray-popup"). */
export function windowLabel(): Promise<string> {
  return readyAnswer;
}
