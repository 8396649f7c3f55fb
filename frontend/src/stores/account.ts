import { create } from "zustand";
import { createStore } from "zustand/vanilla";
import * as cloud from "../lib/cloud/client";
import { readUser } from "../lib/cloud/client";
import { getDeviceId } from "../lib/cloud/identity";
import { deleteSecret, readSecret, writeSecret } from "../lib/cloud/secrets";
import type { AvatarChoice, CloudUser } from "../lib/cloud/types";
import { getFcmToken, setFirebaseUserId } from "../lib/nativeUtils";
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
  /** Keeps what the service answered to a sign-in or a new account. */
  signIn(result: cloud.SignedIn): void;
  /** Asks the service for the signed-in user again; a refused or failed answer changes nothing. */
  refreshUser(): Promise<void>;
  /** Renames the signed-in user at the service, then here; rejects when the service refuses. */
  rename(displayName: string): Promise<void>;
  /** Gives the signed-in user another avatar at the service, then here; rejects when the service refuses. */
  chooseAvatar(avatar: AvatarChoice): Promise<void>;
  /** Deletes the account at the service, then signs out; rejects when the service refuses. */
  deleteAccount(password: string): Promise<void>;
}

/** The signed-in user and token, or an error for a call that needs them. */
function signedInAs(state: Pick<AccountState, "user" | "token">): { user: CloudUser; token: string } {
  if (!state.user || !state.token) throw new Error("Not signed in");
  return { user: state.user, token: state.token };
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

export const useAccountStore = create<AccountState>()((set, get) => ({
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
  signIn(result) {
    get().setToken(result.token);
    get().setUser(result.user);
    if (result.user.username) void setFirebaseUserId(result.user.username);
  },
  async refreshUser() {
    const { token } = get();
    if (!token) return;
    try {
      const user = await cloud.fetchCurrentUser(token);
      if (user) get().setUser(user);
    } catch {
      // The user stays signed in with what was known.
    }
  },
  async rename(displayName) {
    const { user, token } = signedInAs(get());
    await cloud.updateProfile(token, { displayName });
    get().setUser({ ...user, displayName });
  },
  async chooseAvatar(avatar) {
    const { user, token } = signedInAs(get());
    await cloud.updateProfile(token, { avatar });
    get().setUser({ ...user, avatar });
  },
  async deleteAccount(password) {
    await cloud.deleteAccount(password, signedInAs(get()).token);
    get().logout();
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

// The sign-in form: signing in, creating an account (a code mailed to the
// address confirms it) and resetting a forgotten password (the same).

export type AuthMode = "login" | "register" | "register_otp" | "forgot" | "forgot_otp";
export type AuthField = "email" | "username" | "password" | "confirm" | "otp";

export interface AuthForm {
  mode: AuthMode;
  email: string;
  username: string;
  password: string;
  confirm: string;
  otp: string;
  /** The password fields show their text. */
  show: boolean;
  /** A request to the service is running. */
  busy: boolean;
  error: string | null;
  success: string | null;
}

export const NEW_AUTH_FORM: AuthForm = {
  mode: "login",
  email: "",
  username: "",
  password: "",
  confirm: "",
  otp: "",
  show: false,
  busy: false,
  error: null,
  success: null,
};

export type AuthEvent =
  | { type: "edit"; field: AuthField; value: string }
  | { type: "toggleShow" }
  /** The Sign In / Create Account switch. */
  | { type: "chooseTab"; mode: "login" | "register" }
  | { type: "forgotPassword" }
  /** Leaves the password reset for the sign-in. */
  | { type: "closeReset" }
  /** From the code's screen back to the new account's fields. */
  | { type: "backToRegister" }
  /** The form is sent: either it is incomplete (an error) or its request starts. */
  | { type: "submit" }
  | { type: "signedIn" }
  /** The service mailed a code (a new account's or a reset's). */
  | { type: "codeSent" }
  | { type: "passwordReset" }
  | { type: "failed"; text: string };

export const PASSWORD_RESET_TEXT = "Password reset successfully. You can now sign in.";

/** The user-name field keeps lower-case letters, digits, "_" and "." only, at most 20. */
export const cleanUsername = (text: string) => text.toLowerCase().replace(/[^a-z0-9_.]/g, "").slice(0, 20);

/** What is missing for the form's mode to be sent, or null. */
export function authFormProblem(form: AuthForm): string | null {
  const email = form.email.trim();
  switch (form.mode) {
    case "login":
      return !email || !form.password.trim() ? "Fill in all fields" : null;
    case "register":
      return !email || !form.username.trim() || !form.password.trim() ? "Fill in all fields" : null;
    case "register_otp":
      return !form.otp.trim() ? "Enter the verification code" : null;
    case "forgot":
      return !email ? "Enter your email" : null;
    case "forgot_otp":
      return !form.otp.trim() || !form.password.trim() || !form.confirm.trim() ? "Fill in all fields" : form.password !== form.confirm ? "Passwords do not match" : null;
  }
}

export function authTransition(form: AuthForm, event: AuthEvent): AuthForm {
  switch (event.type) {
    case "edit": {
      const value = event.field === "username" ? cleanUsername(event.value) : event.field === "otp" ? event.value.slice(0, 6) : event.value;
      return { ...form, [event.field]: value };
    }
    case "toggleShow":
      return { ...form, show: !form.show };
    case "chooseTab":
      return { ...form, mode: event.mode, error: null };
    case "forgotPassword":
      return { ...form, mode: "forgot", error: null, success: null };
    case "closeReset":
      return { ...form, mode: "login" };
    case "backToRegister":
      return { ...form, mode: "register" };
    case "submit": {
      const error = authFormProblem(form);
      return { ...form, error, success: null, busy: error === null };
    }
    case "signedIn":
      return { ...form, busy: false };
    case "codeSent":
      return { ...form, busy: false, mode: form.mode === "forgot" ? "forgot_otp" : "register_otp" };
    case "passwordReset":
      return { ...form, busy: false, mode: "login", success: PASSWORD_RESET_TEXT, password: "", confirm: "", otp: "" };
    case "failed":
      return { ...form, busy: false, error: event.text };
  }
}

const NETWORK_TEXT = "Network error. Check your connection.";
const failureText = (error: unknown) => cloud.cloudFailureText(error, NETWORK_TEXT);

export interface AuthFormState extends AuthForm {
  dispatch(event: AuthEvent): void;
  /** Sends the form: the request its mode makes, then the transition its answer names. */
  submit(): Promise<void>;
}

/** One sign-in form; the page makes one each time it shows the form. */
export function createAuthFormStore() {
  return createStore<AuthFormState>()((set, get) => {
    const apply = (event: AuthEvent) => set((state) => authTransition(state, event));
    return {
      ...NEW_AUTH_FORM,
      dispatch: apply,
      async submit() {
        apply({ type: "submit" });
        const form = get();
        if (!form.busy) return;
        const email = form.email.trim();
        const account = useAccountStore.getState();
        try {
          switch (form.mode) {
            case "login":
              account.signIn(await cloud.loginAccount(email, form.password, await getDeviceId(), await getFcmToken()));
              return apply({ type: "signedIn" });
            case "register":
              await cloud.sendRegisterOtp(form.username.trim(), email);
              return apply({ type: "codeSent" });
            case "register_otp":
              account.signIn(await cloud.registerAccount(form.username.trim(), email, form.password, form.otp.trim(), await getDeviceId(), await getFcmToken()));
              return apply({ type: "signedIn" });
            case "forgot":
              await cloud.requestPasswordReset(email);
              return apply({ type: "codeSent" });
            case "forgot_otp":
              await cloud.resetPassword(email, form.otp.trim(), form.password);
              return apply({ type: "passwordReset" });
          }
        } catch (error) {
          apply({ type: "failed", text: failureText(error) });
        }
      },
    };
  });
}
