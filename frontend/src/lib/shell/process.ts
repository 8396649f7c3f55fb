import { invokeCommand } from "../bridge";

/** Starts the program again; the promise does not settle when it works. */
export async function relaunch(): Promise<void> {
  await invokeCommand("plugin:process|restart");
}
