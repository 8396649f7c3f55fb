import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { forgetDeviceId, getDeviceId } from "../lib/cloud/identity";
import { forgetSettingsFile } from "../lib/settingsFile";
import { ACCOUNT_KEY, forgetAccountLoad, loadAccount, useAccountStore } from "./account";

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
