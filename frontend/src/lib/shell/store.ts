import { invokeCommand, type PluginCommandOf } from "../bridge";

// The shell's key-value store files. Each file is addressed by its name
// ("settings.json"); the shell writes it atomically on every set.

interface GetAnswer {
  exists: boolean;
  value: unknown;
}

export interface ShellStore {
  readonly path: string;
  /** The value under the key, or undefined when the key is absent. */
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  values(): Promise<unknown[]>;
  entries(): Promise<[string, unknown][]>;
  length(): Promise<number>;
  clear(): Promise<void>;
  reset(): Promise<void>;
  save(): Promise<void>;
  reload(): Promise<void>;
}

const cmd = (name: PluginCommandOf<"store">) => `plugin:store|${name}` as const;

function storeAt(path: string): ShellStore {
  return {
    path,
    async get<T>(key: string) {
      const answer = await invokeCommand<GetAnswer>(cmd("get"), { path, key });
      return answer.exists ? (answer.value as T) : undefined;
    },
    async set(key, value) {
      await invokeCommand(cmd("set"), { path, key, value });
    },
    has: (key) => invokeCommand<boolean>(cmd("has"), { path, key }),
    delete: (key) => invokeCommand<boolean>(cmd("delete"), { path, key }),
    keys: () => invokeCommand<string[]>(cmd("keys"), { path }),
    values: () => invokeCommand<unknown[]>(cmd("values"), { path }),
    entries: () => invokeCommand<[string, unknown][]>(cmd("entries"), { path }),
    length: () => invokeCommand<number>(cmd("length"), { path }),
    async clear() {
      await invokeCommand(cmd("clear"), { path });
    },
    async reset() {
      await invokeCommand(cmd("reset"), { path });
    },
    async save() {
      await invokeCommand(cmd("save"), { path });
    },
    async reload() {
      await invokeCommand(cmd("reload"), { path });
    },
  };
}

/** Opens a store file, giving the shell the entries a new file starts with. */
export async function loadStore(path: string, defaults?: Record<string, unknown>): Promise<ShellStore> {
  await invokeCommand(cmd("load"), { path, defaults });
  return storeAt(path);
}
