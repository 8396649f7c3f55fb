import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { forgetDeviceId, getDeviceId } from "../lib/cloud/identity";
import { forgetSettingsFile } from "../lib/settingsFile";
import { ACCOUNT_KEY, authTransition, forgetAccountLoad, loadAccount, NEW_AUTH_FORM, useAccountStore, type AuthEvent, type AuthForm } from "./account";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const user = { uid: "u1", username: "alice", displayName: "Alice", email: "a@x" };

function secretStorage(available = true) {
  const secrets = new Map<string, string>();
  const gate = () => {
    if (!available) throw "Protected storage is not available: no session bus";
  };
  fake.handle("get_secret", ({ name }) => (gate(), secrets.get(String(name)) ?? null));
  fake.handle("set_secret", ({ name, value }) => (gate(), secrets.set(String(name), String(value)), null));
  fake.handle("delete_secret", ({ name }) => (gate(), secrets.delete(String(name)), null));
  return secrets;
}

const stored = (files: Record<string, Record<string, unknown>>) => JSON.parse(String(files["settings.json"]![ACCOUNT_KEY])) as { state: Record<string, unknown>; version: number };

describe("account store", () => {
  beforeEach(() => {
    fake.reset();
    forgetSettingsFile();
    forgetAccountLoad();
    forgetDeviceId();
    useAccountStore.setState({ user: null, token: null, tokenKeeping: "unknown", loaded: false });
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("moves a token found in the settings file into protected storage and rewrites the record without it", async () => {
    const files = installFakeStoreFiles({ "settings.json": { [ACCOUNT_KEY]: JSON.stringify({ state: { user, token: "tok" }, version: 0 }) } });
    const secrets = secretStorage();
    await loadAccount();
    expect(useAccountStore.getState()).toMatchObject({ user, token: "tok", tokenKeeping: "protected" });
    expect(secrets.get("account_token")).toBe("tok");
    await vi.waitFor(() => expect(stored(files).state).toEqual({ user }));
  });

  it("keeps the token for the session only when no protected storage answers, and never writes it", async () => {
    const files = installFakeStoreFiles();
    secretStorage(false);
    await loadAccount();
    useAccountStore.getState().setToken("tok");
    useAccountStore.getState().setUser(user);
    await vi.waitFor(() => expect(useAccountStore.getState().tokenKeeping).toBe("session"));
    expect(JSON.stringify(files)).not.toContain("tok\"");
    expect(stored(files).state).toEqual({ user });
  });

  it("signs out: no user in the record, no token in storage, the device id stays", async () => {
    const files = installFakeStoreFiles();
    const secrets = secretStorage();
    const id = await getDeviceId();
    useAccountStore.getState().setToken("tok");
    useAccountStore.getState().setUser(user);
    await vi.waitFor(() => expect(secrets.get("account_token")).toBe("tok"));
    useAccountStore.getState().logout();
    await vi.waitFor(() => expect(secrets.has("account_token")).toBe(false));
    expect(stored(files)).toEqual({ state: { user: null }, version: 0 });
    forgetDeviceId();
    expect(await getDeviceId()).toBe(id);
  });

  it("reads a corrupt record as signed out", async () => {
    installFakeStoreFiles({ "settings.json": { [ACCOUNT_KEY]: "{oops" } });
    secretStorage();
    await loadAccount();
    expect(useAccountStore.getState()).toMatchObject({ user: null, token: null, loaded: true });
  });
});

describe("device id", () => {
  beforeEach(() => {
    fake.reset();
    forgetSettingsFile();
    forgetDeviceId();
  });

  it("is made once for concurrent first calls and replaces an empty stored id", async () => {
    const files = installFakeStoreFiles({ "settings.json": { device_id: "" } });
    const [a, b] = await Promise.all([getDeviceId(), getDeviceId()]);
    expect(a).toBe(b);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(files["settings.json"]!.device_id).toBe(a);
    expect(fake.calls("plugin:store|set")).toHaveLength(1);
  });

  it("fails when the settings file cannot be saved, and tries again next time", async () => {
    installFakeStoreFiles();
    fake.refuse("plugin:store|save", "disk full");
    await expect(getDeviceId()).rejects.toThrow("disk full");
    fake.handle("plugin:store|save", () => null);
    await expect(getDeviceId()).resolves.toMatch(/-/);
  });
});

describe("sign-in form transitions", () => {
  const form = (patch: Partial<AuthForm> = {}): AuthForm => ({ ...NEW_AUTH_FORM, ...patch });
  const filled = { email: " a@x ", username: "alice", password: "pw", confirm: "pw", otp: "123456" };

  it.each<[string, AuthForm, AuthEvent, Partial<AuthForm>]>([
    ["the user name is cleaned as typed", form(), { type: "edit", field: "username", value: "Al Ice!" }, { username: "alice" }],
    ["the code keeps six characters", form(), { type: "edit", field: "otp", value: "12345678" }, { otp: "123456" }],
    ["the password is kept as typed", form(), { type: "edit", field: "password", value: " p w " }, { password: " p w " }],
    ["the tab switch clears the error", form({ error: "x", success: "y" }), { type: "chooseTab", mode: "register" }, { mode: "register", error: null, success: "y" }],
    ["a forgotten password clears both notes", form({ error: "x", success: "y" }), { type: "forgotPassword" }, { mode: "forgot", error: null, success: null }],
    ["closing the reset keeps the notes", form({ mode: "forgot_otp", error: "x" }), { type: "closeReset" }, { mode: "login", error: "x" }],
    ["back from the code to the new account", form({ mode: "register_otp" }), { type: "backToRegister" }, { mode: "register" }],
    ["an incomplete sign-in is refused", form({ email: "a@x", success: "y" }), { type: "submit" }, { error: "Fill in all fields", success: null, busy: false }],
    ["a blank email counts as none", form({ ...filled, email: "  ", mode: "forgot" }), { type: "submit" }, { error: "Enter your email", busy: false }],
    ["a new account needs a user name", form({ ...filled, username: "", mode: "register" }), { type: "submit" }, { error: "Fill in all fields" }],
    ["the new account's code is asked for", form({ ...filled, otp: " ", mode: "register_otp" }), { type: "submit" }, { error: "Enter the verification code" }],
    ["the reset's passwords must match", form({ ...filled, confirm: "pw2", mode: "forgot_otp" }), { type: "submit" }, { error: "Passwords do not match", busy: false }],
    ["a complete form starts its request", form({ ...filled, error: "old" }), { type: "submit" }, { error: null, busy: true }],
    ["a new account's code was mailed", form({ mode: "register", busy: true }), { type: "codeSent" }, { mode: "register_otp", busy: false }],
    ["a reset's code was mailed", form({ mode: "forgot", busy: true }), { type: "codeSent" }, { mode: "forgot_otp", busy: false }],
    [
      "the reset is done: back to the sign-in, the secrets emptied",
      form({ ...filled, mode: "forgot_otp", busy: true }),
      { type: "passwordReset" },
      { mode: "login", busy: false, success: "Password reset successfully. You can now sign in.", password: "", confirm: "", otp: "", email: " a@x " },
    ],
    ["a refusal says why and keeps the mode", form({ mode: "register_otp", busy: true }), { type: "failed", text: "Invalid code" }, { mode: "register_otp", busy: false, error: "Invalid code" }],
  ])("%s", (_name, before, event, after) => {
    expect(authTransition(before, event)).toEqual({ ...before, ...after });
  });
});
