import { create } from "zustand";
import { readUser } from "../lib/cloud/client";
import { deleteSecret, readSecret, writeSecret } from "../lib/cloud/secrets";
import type { CloudUser } from "../lib/cloud/types";
import { readRecord, writeRecord } from "../lib/persisted";
import { readSetting, writeSetting } from "../lib/settingsFile";

// The signed-in account. The user record lives in the settings file under
// "quill_account"; the bearer token never does: it lives in the system's
// protected storage, or, where there is none, in this window's memory only.

export const ACCOUNT_KEY = "quill_account";

/** Where the token is kept: "protected" storage, or "session" memory when none answers. */
export type TokenKeeping = "unknown" | "protected" | "session";

export interface AccountState {
  user: CloudUser | null;
  token: string | null;
  tokenKeeping: TokenKeeping;
  /** True once the stored account has been read in this window. */
  loaded: boolean;
  setUser(user: CloudUser | null): void;
  setToken(token: string | null): void;
  logout(): void;
}

function saveUser(user: CloudUser | null): void {
  writeSetting(ACCOUNT_KEY, writeRecord({ user })).catch((error: unknown) => {
    console.error("Failed to save the account:", error);
  });
}

function keepToken(token: string): void {
  writeSecret("account_token", token).then(
    () => useAccountStore.setState({ tokenKeeping: "protected" }),
    (error: unknown) => {
      console.error("Failed to keep the account token in protected storage:", error);
      useAccountStore.setState({ tokenKeeping: "session" });
    },
  );
}

export const useAccountStore = create<AccountState>()((set) => ({
  user: null,
  token: null,
  tokenKeeping: "unknown",
  loaded: false,
  setUser(user) {
    set({ user });
    saveUser(user);
  },
  setToken(token) {
    set({ token });
    if (token) keepToken(token);
    else deleteSecret("account_token").catch(() => {});
  },
  logout() {
    set({ user: null, token: null });
    saveUser(null);
    deleteSecret("account_token").catch((error: unknown) => {
      console.error("Failed to remove the account token from protected storage:", error);
    });
  },
}));

export const isSignedIn = (state: Pick<AccountState, "user" | "token">) => state.user !== null && state.token !== null;

let loading: Promise<void> | null = null;

async function load(): Promise<void> {
  let user: CloudUser | null = null;
  let legacyToken: string | null = null;
  try {
    const raw = await readSetting<unknown>(ACCOUNT_KEY);
    const text = typeof raw === "string" ? raw : raw === undefined || raw === null ? null : JSON.stringify(raw);
    const record = readRecord<Record<string, unknown>>(ACCOUNT_KEY, text);
    if (record) {
      user = readUser(record.state.user);
      if (typeof record.state.token === "string" && record.state.token) legacyToken = record.state.token;
    }
  } catch (error) {
    console.error("Failed to read the stored account:", error);
  }
  let token: string | null = null;
  let tokenKeeping: TokenKeeping = "protected";
  try {
    token = await readSecret("account_token");
  } catch (error) {
    console.error("No protected storage for the account token:", error);
    tokenKeeping = "session";
  }
  if (legacyToken) {
    // A token an older version wrote in the clear: move it, then drop it from the file.
    token = legacyToken;
    if (tokenKeeping === "protected") {
      await writeSecret("account_token", legacyToken).catch(() => {
        tokenKeeping = "session";
      });
    }
    saveUser(user);
  }
  // Changes made while loading win over what was stored.
  const now = useAccountStore.getState();
  useAccountStore.setState({
    user: now.user ?? user,
    token: now.token ?? token,
    tokenKeeping: now.tokenKeeping === "unknown" ? tokenKeeping : now.tokenKeeping,
    loaded: true,
  });
}

/** Reads the stored account once per window; later calls share the first. */
export function loadAccount(): Promise<void> {
  loading ??= load();
  return loading;
}

/** For tests: the next loadAccount reads again. */
export function forgetAccountLoad(): void {
  loading = null;
}
