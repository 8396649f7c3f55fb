import { invokeCommand, type PluginCommandOf } from "../bridge";

const ask = (name: PluginCommandOf<"os">) => () => invokeCommand<string>(`plugin:os|${name}`);

/** "linux", "windows", ... as the running system reports itself. */
export const platform = ask("platform");
export const osType = ask("os_type");
export const family = ask("family");
export const arch = ask("arch");
export const version = ask("version");
export const locale = ask("locale");
export const exeExtension = ask("exe_extension");
