import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import { fake } from "../../test/fakeBridge";
import { installFakeStoreFiles } from "../../test/fakeStoreFile";
import { forgetDeviceId } from "../../lib/cloud/identity";
import { loadContacts } from "../../lib/cloud/records";
import { forgetSettingsFile } from "../../lib/settingsFile";
import { forgetAccountLoad, useAccountStore } from "../../stores/account";
import { AccountPage, cleanUsername } from "./AccountPage";

vi.mock("../../lib/bridge", () => import("../../test/fakeBridge"));

const standin = withStandin();

async function registerDirect(username: string, deviceId: string) {
  const cloud = await import("../../lib/cloud/client");
  await cloud.sendRegisterOtp(username, `${username}@x.org`);
  return cloud.registerAccount(username, `${username}@x.org`, "pw", standin.current.state.otps.get(`${username}@x.org`)!, deviceId, null);
}

const type = (placeholder: string, value: string) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });

describe("account page", () => {
  beforeEach(() => {
    fake.reset();
    forgetSettingsFile();
    forgetDeviceId();
    forgetAccountLoad();
    installFakeStoreFiles({ "settings.json": { device_id: "dev-me" } });
    const secrets = new Map<string, string>();
    fake.handle("get_secret", ({ name }) => secrets.get(String(name)) ?? null);
    fake.handle("set_secret", ({ name, value }) => (secrets.set(String(name), String(value)), null));
    fake.handle("delete_secret", ({ name }) => (secrets.delete(String(name)), null));
    useAccountStore.setState({ user: null, token: null, tokenKeeping: "unknown", loaded: false });
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("signs in, and a refused sign-in or reset says so instead of succeeding", async () => {
    await registerDirect("alice", "dev-old");
    render(<AccountPage />);
    type("Enter your email or username", "alice");
    type("Enter your password", "wrong");
    fireEvent.click(screen.getAllByText("Sign In").at(-1)!);
    expect(await screen.findByText("Invalid credentials")).toBeTruthy();

    fireEvent.click(screen.getByText("Forgot password?"));
    type("Enter your email", "alice@x.org");
    fireEvent.click(screen.getByText("Send Code"));
    await screen.findByText("We sent a code to alice@x.org");
    type("123456", "000000");
    type("Enter your new password", "new");
    type("Enter again", "new ");
    const reset = () => fireEvent.click(screen.getByRole("button", { name: "Reset Password" }));
    reset();
    expect(await screen.findByText("Passwords do not match")).toBeTruthy();
    type("Enter again", "new");
    reset();
    expect(await screen.findByText("Invalid or expired verification code")).toBeTruthy();
    expect(screen.queryByText(/Password reset successfully/)).toBeNull();

    fireEvent.click(screen.getByLabelText("Close"));
    type("Enter your password", "pw");
    fireEvent.click(screen.getAllByText("Sign In").at(-1)!);
    expect(await screen.findByText("@alice · alice@x.org")).toBeTruthy();
    expect(standin.current.state.log.find((r) => r.path === "/api/auth/login" && r.body?.password === "pw")?.body?.device_id).toBe("dev-me");
  });

  it("keeps the user signed in when the account refresh is refused", async () => {
    const { user } = await registerDirect("bob", "dev-me");
    useAccountStore.setState({ user, token: "not-a-valid-token", loaded: true });
    render(<AccountPage />);
    await waitFor(() => expect(standin.current.state.log.some((r) => r.path === "/api/auth/me")).toBe(true));
    expect(useAccountStore.getState().user).toEqual(user);
  });

  it("shows an invitation only as Invited once the service accepted it", async () => {
    const me = await registerDirect("carol", "dev-me");
    await registerDirect("dave", "dev-dave");
    useAccountStore.setState({ user: me.user, token: me.token, loaded: true });
    render(<AccountPage />);
    fireEvent.click(screen.getByText("Find People"));
    type("Search @username…", "da");
    fireEvent.click(await screen.findByText("Invite"));
    // The tab and the row's chip.
    await waitFor(() => expect(screen.getAllByText("Invited")).toHaveLength(2));
    expect(standin.current.state.inboxes.get("dev-dave")?.[0]?.token).toBe(`INVITE:carol:${me.user.uid}`);

    standin.current.failNext("POST", "/api/inbox/send", 500, JSON.stringify({ detail: "down" }));
    useAccountStore.getState().setUser({ ...useAccountStore.getState().user!, sentInvites: [] });
    fireEvent.click(await screen.findByText("Invite"));
    expect(await screen.findByText("Retry")).toBeTruthy();
    expect(loadContacts()).toEqual([]);
  });

  it("leads received invitations with the user name the service's record confirms, and marks a false one unverified", async () => {
    const me = await registerDirect("erin", "dev-me");
    const frank = await registerDirect("frank", "dev-frank");
    const cloud = await import("../../lib/cloud/client");
    // Frank calls his account "Alice" and writes "Your Bank" as the sender;
    // then a stranger's invitation names Frank's account but comes from another device.
    await cloud.updateProfile(frank.token, { displayName: "Alice" });
    await cloud.sendContactInvite("dev-me", "Your Bank", "dev-frank", "frank", frank.user.uid);
    await cloud.sendContactInvite("dev-me", "Frank", "dev-mallory", "frank", frank.user.uid);
    useAccountStore.setState({ user: me.user, token: me.token, loaded: true });
    render(<AccountPage />);
    fireEvent.click(screen.getByText("Invited"));
    expect(await screen.findByText("@frank")).toBeTruthy();
    expect(screen.getByText("Wants to connect · their chosen name: Alice")).toBeTruthy();
    expect(await screen.findByText("Unverified invitation")).toBeTruthy();
    expect(screen.getByText("Claims to be @frank")).toBeTruthy();
    for (const chosen of ["Alice", "Your Bank", "Frank"]) expect(screen.queryByText(chosen)).toBeNull();

    // Accepting either makes a contact, named by the user name; only the confirmed one is trusted.
    for (const button of screen.getAllByLabelText("Accept")) fireEvent.click(button);
    await waitFor(() => expect(loadContacts()).toHaveLength(2));
    expect(loadContacts()).toEqual([
      { deviceId: "dev-frank", deviceName: "@frank", origin: "invite" },
      { deviceId: "dev-mallory", deviceName: "@frank", origin: "message" },
    ]);
  });

  it("accepts an invitation in order: the reply first, then the contact and the invitation's removal; a refused reply changes nothing", async () => {
    const me = await registerDirect("gina", "dev-me");
    const hal = await registerDirect("hal", "dev-hal");
    const cloud = await import("../../lib/cloud/client");
    await cloud.sendContactInvite("dev-me", "Hal", "dev-hal", "hal", hal.user.uid);
    useAccountStore.setState({ user: me.user, token: me.token, loaded: true });
    render(<AccountPage />);
    fireEvent.click(screen.getByText("Invited"));
    await screen.findByText("@hal");
    const afterReply = () => standin.current.state.log.filter((r) => r.path === "/api/auth/remove-invite-from-sender" && r.body?.senderUid === hal.user.uid);
    standin.current.failNext("POST", "/api/inbox/send", 500, JSON.stringify({ detail: "Inbox service busy" }));
    fireEvent.click(screen.getByLabelText("Accept"));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not accept the invitation: Inbox service busy");
    expect(loadContacts()).toEqual([]);
    expect(afterReply()).toEqual([]);
    expect(standin.current.state.inboxes.get("dev-me")).toHaveLength(1);

    fireEvent.click(screen.getByLabelText("Accept"));
    expect(await screen.findByText("No pending invites")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(loadContacts()).toEqual([{ deviceId: "dev-hal", deviceName: "@hal", origin: "invite" }]);
    expect(standin.current.state.inboxes.get("dev-hal")?.map((m) => m.token.split(":")[0])).toEqual(["INVITE_ACCEPT"]);
    expect(standin.current.state.inboxes.get("dev-me")).toEqual([]);
    await waitFor(() => expect(afterReply()).toHaveLength(1));
  });

  it("leaves \"Wait…\" with the time-out text when the service never answers", async () => {
    const { CLOUD_TIMEOUT_MS, setCloudTimeoutMs, TIMEOUT_TEXT } = await import("../../lib/cloud/client");
    standin.current.hang("*");
    setCloudTimeoutMs(200);
    try {
      render(<AccountPage />);
      type("Enter your email or username", "alice");
      type("Enter your password", "pw");
      fireEvent.click(screen.getAllByText("Sign In").at(-1)!);
      expect(await screen.findByText("Wait…")).toBeTruthy();
      expect(await screen.findByText(TIMEOUT_TEXT)).toBeTruthy();
      expect(screen.queryByText("Wait…")).toBeNull();
    } finally {
      setCloudTimeoutMs(CLOUD_TIMEOUT_MS);
    }
  });

  it("cleans the user name as it is typed", () => {
    expect(cleanUsername("Ab C.d_e-f!@#0123456789xyz")).toBe("abc.d_ef0123456789xy");
  });
});
