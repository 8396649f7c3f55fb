import type { PersistStorage, StorageValue } from "zustand/middleware";

// Every persisted store of the interface keeps one JSON record {state, version}
// with version 0, written whole after every change. A record of another version,
// or one that cannot be read, is ignored and the store keeps its defaults.

export const RECORD_VERSION = 0;

/** Where the record's text lives: local storage, or a key of a shell store file. */
export interface RecordBackend {
  getItem(name: string): string | null | Promise<string | null>;
  setItem(name: string, value: string): void | Promise<void>;
  removeItem(name: string): void | Promise<void>;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The state of a stored record text, or null when the defaults must stand. */
export function readRecord<S>(name: string, text: string | null): StorageValue<S> | null {
  if (text === null || text === undefined) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    console.error(`Ignoring the stored record "${name}": it is not JSON:`, error);
    return null;
  }
  if (!isObject(parsed) || !isObject(parsed.state)) {
    console.error(`Ignoring the stored record "${name}": it holds no state`);
    return null;
  }
  if (parsed.version !== RECORD_VERSION) {
    console.error(`Ignoring the stored record "${name}" of version ${String(parsed.version)}; expected ${RECORD_VERSION}`);
    return null;
  }
  return { state: parsed.state as S, version: RECORD_VERSION };
}

/** The compact JSON text of a record. */
export function writeRecord<S>(state: S): string {
  return JSON.stringify({ state, version: RECORD_VERSION });
}

export interface RecordStorage<S> extends PersistStorage<S> {
  /**
   * The write started last: it resolves once the backend has kept the record
   * and rejects with the backend's failure. A screen that says "Saved" waits for it.
   */
  lastWrite(): Promise<void>;
}

/**
 * Storage for zustand's persist over a backend. It reads synchronously when the
 * backend does, so stores over local storage are loaded before any screen draws.
 * A backend that fails to read counts as holding nothing, so loading always ends;
 * a failed write leaves the change in memory, and `lastWrite` tells it.
 */
export function recordStorage<S>(backend: RecordBackend): RecordStorage<S> {
  let last: Promise<void> = Promise.resolve();
  return {
    lastWrite: () => last,
    getItem(name) {
      let raw: string | null | Promise<string | null>;
      try {
        raw = backend.getItem(name);
      } catch (error) {
        console.error(`Failed to read the stored record "${name}":`, error);
        return null;
      }
      if (raw instanceof Promise) {
        return raw.then(
          (text) => readRecord<S>(name, text),
          (error: unknown) => {
            console.error(`Failed to read the stored record "${name}":`, error);
            return null;
          },
        );
      }
      return readRecord<S>(name, raw);
    },
    setItem(name, value) {
      let done: Promise<void>;
      try {
        done = Promise.resolve(backend.setItem(name, writeRecord(value.state)));
      } catch (error) {
        done = Promise.reject(error instanceof Error ? error : new Error(String(error)));
      }
      // The change stays in this window's memory either way; only a screen that asks learns of a failure.
      done.catch(() => {});
      last = done;
    },
    removeItem(name) {
      try {
        const done = backend.removeItem(name);
        if (done instanceof Promise) done.catch(() => {});
      } catch {
        // Nothing to undo.
      }
    },
  };
}

/** Local storage as a backend; a page without it reads nothing and keeps nothing. */
export const localStorageBackend: RecordBackend = {
  getItem: (name) => localStorage.getItem(name),
  setItem: (name, value) => localStorage.setItem(name, value),
  removeItem: (name) => localStorage.removeItem(name),
};

/** Drops the functions of a store's state, keeping every data field in its order. */
export function dataFields<S extends object>(state: S): Partial<S> {
  return Object.fromEntries(Object.entries(state).filter(([, value]) => typeof value !== "function")) as Partial<S>;
}

interface Rehydratable {
  persist: { rehydrate: () => Promise<void> | void };
}

/**
 * Another window wrote the record: load it again, so every window shows the same.
 * Returns the function that stops following.
 */
export function followOtherWindows(store: Rehydratable, key: string): () => void {
  if (typeof window === "undefined") return () => {};
  const onStorage = (event: StorageEvent) => {
    if (event.key === key && event.storageArea === localStorage) void store.persist.rehydrate();
  };
  window.addEventListener("storage", onStorage);
  return () => window.removeEventListener("storage", onStorage);
}
