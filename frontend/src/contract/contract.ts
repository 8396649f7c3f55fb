import contract from "./bridge.json";

// The written contract of the bridge (bridge.json): the names of the
// application's commands and events, and run-time checks of what the native
// side answers and emits. The native tests read the same file.

/** A shape of bridge.json (see its "about"). */
export type Shape =
  | string
  | { ref: string }
  | { oneOf: Shape[] }
  | { enum: string[] }
  | { array: Shape }
  | { object: Record<string, Shape>; optional?: Record<string, Shape> };

interface CommandEntry {
  page?: boolean;
  args: Shape;
  answer: Shape;
}

interface EventEntry {
  doc?: string;
  payload: Shape;
}

/** The name of an application command, as the native dispatcher knows it. */
export type CommandName = keyof typeof contract.commands;
/** The name of an application event. */
export type EventName = keyof typeof contract.events;
/** A command of a shell plugin that the page may call ("plugin:<plugin>|<command>"). */
export type PluginCommandName = keyof typeof contract.pluginCommands;
/** The commands of one plugin that the page may call, without their "plugin:<plugin>|". */
export type PluginCommandOf<Plugin extends string> = PluginCommandName extends infer Name
  ? Name extends `plugin:${Plugin}|${infer Command}`
    ? Command
    : never
  : never;

/** Why a receive or a preview failed, as the native side names it (the `kind` of the command's error). */
export type ErrorKindName = keyof typeof contract.errorKinds;

const types: Record<string, Shape> = contract.types;
const commands: Record<string, CommandEntry> = contract.commands;
const events: Record<string, EventEntry> = contract.events;

export const commandNames = Object.keys(commands) as CommandName[];
export const eventNames = Object.keys(events) as EventName[];

export const errorKindNames = Object.keys(contract.errorKinds) as ErrorKindName[];

export function isErrorKindName(kind: string): kind is ErrorKindName {
  return Object.hasOwn(contract.errorKinds, kind);
}

export function isCommandName(name: string): name is CommandName {
  return Object.hasOwn(commands, name);
}

export function isEventName(name: string): name is EventName {
  return Object.hasOwn(events, name);
}

/** Whether the page itself calls the command (some only the native side uses). */
export function pageCalls(name: CommandName): boolean {
  return commands[name]?.page !== false;
}

export function commandEntry(name: CommandName): CommandEntry {
  const entry = commands[name];
  if (!entry) throw new Error(`${name} is not a command of the contract`);
  return entry;
}

export function eventPayloadShape(name: EventName): Shape {
  const entry = events[name];
  if (!entry) throw new Error(`${name} is not an event of the contract`);
  return entry.payload;
}

function describe(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  if (typeof value === "string") return `the text ${JSON.stringify(value.length > 40 ? `${value.slice(0, 40)}…` : value)}`;
  if (typeof value === "number" || typeof value === "boolean") return `${typeof value} ${String(value)}`;
  return typeof value === "object" ? "an object" : typeof value;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The first place where `value` does not have `shape`, as "<path>: expected
 * <what>, got <what>", or undefined when it has it.
 */
export function mismatch(shape: Shape, value: unknown, path = "value"): string | undefined {
  const fail = (expected: string) => `${path}: expected ${expected}, got ${describe(value)}`;
  if (typeof shape === "string") {
    switch (shape) {
      case "any":
        return undefined;
      case "null":
        return value === null ? undefined : fail("null");
      case "string":
      case "boolean":
        return typeof value === shape ? undefined : fail(`a ${shape}`);
      case "number":
        return typeof value === "number" && Number.isFinite(value) ? undefined : fail("a number");
      case "uint":
        return typeof value === "number" && Number.isInteger(value) && value >= 0 ? undefined : fail("an unsigned integer");
      default:
        throw new Error(`bridge.json: unknown shape "${shape}"`);
    }
  }
  if ("ref" in shape) {
    const named = types[shape.ref];
    if (named === undefined) throw new Error(`bridge.json: unknown type "${shape.ref}"`);
    return mismatch(named, value, path);
  }
  if ("oneOf" in shape) {
    const failures = shape.oneOf.map((option) => mismatch(option, value, path));
    return failures.every((f) => f !== undefined) ? failures.join("; or ") : undefined;
  }
  if ("enum" in shape) {
    return typeof value === "string" && shape.enum.includes(value)
      ? undefined
      : fail(`one of ${shape.enum.map((e) => JSON.stringify(e)).join(", ")}`);
  }
  if ("array" in shape) {
    if (!Array.isArray(value)) return fail("an array");
    for (const [index, item] of value.entries()) {
      const found = mismatch(shape.array, item, `${path}[${index}]`);
      if (found !== undefined) return found;
    }
    return undefined;
  }
  if (!isObject(value)) return fail("an object");
  for (const [member, memberShape] of Object.entries(shape.object)) {
    if (!Object.hasOwn(value, member)) return `${path}.${member}: missing`;
    const found = mismatch(memberShape, value[member], `${path}.${member}`);
    if (found !== undefined) return found;
  }
  for (const [member, memberShape] of Object.entries(shape.optional ?? {})) {
    if (!Object.hasOwn(value, member)) continue;
    const found = mismatch(memberShape, value[member], `${path}.${member}`);
    if (found !== undefined) return found;
  }
  return undefined;
}

/** Why the answer of `name` breaks the contract, or undefined when it keeps it. */
export function answerMismatch(name: CommandName, answer: unknown): string | undefined {
  return mismatch(commandEntry(name).answer, answer, "answer");
}

/** Why the payload of `name` breaks the contract, or undefined when it keeps it. */
export function payloadMismatch(name: EventName, payload: unknown): string | undefined {
  return mismatch(eventPayloadShape(name), payload, "payload");
}
