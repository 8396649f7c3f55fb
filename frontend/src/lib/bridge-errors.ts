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
  constructor(command: string, text: string) {
    super(text);
    this.name = "CommandError";
    this.command = command;
  }
  override toString(): string {
    return this.message;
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
