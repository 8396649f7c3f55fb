// Names and errors of the native channel, shared by the bridge and its test double.

export const NATIVE_EVENT = "quill:native-event";
export const OUTSIDE_SHELL_TEXT = "QuillFerry's native shell is not available: this page is not running inside the application window";

/**
 * A failed command. Its message is the shell's error text, and so is its string
 * form, so callers that test the text (`String(error).includes(...)`) see the
 * text exactly as the native side wrote it.
 */
export class CommandError extends Error {
  readonly command: string;
  /** What kind of failure the native side saw, when the command names one (see `kindOf`). */
  readonly kind: string | undefined;
  constructor(command: string, text: string, kind?: string) {
    super(text);
    this.name = "CommandError";
    this.command = command;
    this.kind = kind;
  }
  override toString(): string {
    return this.message;
  }
}

/**
 * An answer or event payload of the native side that breaks the bridge's
 * written contract (src/contract/bridge.json): the command or event name and
 * the first place that differs, e.g. "answer.size: expected an unsigned
 * integer, got the text \"12\"".
 */
export class ContractError extends CommandError {
  constructor(name: string, mismatch: string) {
    super(name, `The native side broke the contract of ${name}: ${mismatch}`);
    this.name = "ContractError";
  }
}

/** The plain text of any failure, as the interface shows or logs it. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Reads the shell's error text of a failed command. A command that names the
 * kind of its failure sends the JSON object {"kind", "message"}; any other
 * text is the message itself.
 */
export function readCommandError(text: string): { message: string; kind?: string } {
  if (!text.startsWith("{")) return { message: text };
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === "object" && value !== null) {
      const { kind, message } = value as Record<string, unknown>;
      if (typeof kind === "string" && typeof message === "string") return { message, kind };
    }
  } catch {
    // Not the object form: the text is the message.
  }
  return { message: text };
}

/** The kind of a failed command, or undefined when it named none. */
export function kindOf(error: unknown): string | undefined {
  return error instanceof CommandError ? error.kind : undefined;
}
