import { describe, expect, it } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import * as cloud from "./client";
import { CloudError, INVALID_PAIR_CODE_TEXT } from "./client";
import { normaliseCloudBase } from "./config";

const standin = withStandin();

async function failure(promise: Promise<unknown>): Promise<CloudError> {
  try {
    await promise;
  } catch (error) {
    if (error instanceof CloudError) return error;
    throw error;
  }
  throw new Error("the call succeeded");
}

async function register(username = "alice", email = "alice@example.org", password = "pw-1") {
  await cloud.sendRegisterOtp(username, email);
  const otp = standin.current.state.otps.get(email)!;
  return cloud.registerAccount(username, email, password, otp, `dev-${username}`, null);
}

const lastRequest = () => standin.current.state.log.at(-1)!;

describe("service address", () => {
  it.each([
    ["", ""],
    ["https://cloud.example.org/", "https://cloud.example.org"],
    ["https://cloud.example.org:8443/api", "https://cloud.example.org:8443"],
    ["http://cloud.example.org", ""],
    ["http://127.0.0.1:9000", "http://127.0.0.1:9000"],
    ["http://localhost:9000/", "http://localhost:9000"],
    ["http://127.0.0.1.evil.example:9000", ""],
    ["ftp://127.0.0.1", ""],
    ["not a url", ""],
  ])("%j gives %j", (raw, expected) => {
    expect(normaliseCloudBase(raw)).toBe(expected);
  });
});

describe("accounts", () => {
  it("registers, signs in and reads the account with exactly the bearer headers", async () => {
    const registered = await register();
    expect(registered.user).toMatchObject({ username: "alice", email: "alice@example.org" });
    const body = standin.current.state.log.find((r) => r.path === "/api/auth/register")!.body!;
    expect(Object.keys(body)).toEqual(["username", "email", "password", "device_id", "otp", "fcm_token"]);
    expect(body.fcm_token).toBeNull();

    const signed = await cloud.loginAccount("alice", "pw-1", "dev-2", null);
    expect(Object.keys(lastRequest().body!)).toEqual(["email_or_username", "password", "device_id", "fcm_token"]);
    expect(await cloud.fetchCurrentUser(signed.token)).toMatchObject({ uid: registered.user.uid, deviceId: "dev-2" });
    expect(lastRequest().headers.authorization).toBe(`Bearer ${signed.token}`);
    expect(lastRequest().headers["content-type"]).toBe("application/json");
  });

  it("treats every refusal as a failure with the service's text, whatever its form", async () => {
    const { token } = await register();
    expect(await failure(cloud.loginAccount("alice", "wrong", "d", null))).toMatchObject({ kind: "refused", message: "Invalid credentials" });
    // A rejected token answers 401 with `detail`: a failure, never a signed-in user.
    expect(await failure(cloud.fetchCurrentUser("stale"))).toMatchObject({ kind: "refused", status: 401, message: "Invalid token" });
    expect(await failure(cloud.resetPassword("alice@example.org", "000000", "x"))).toMatchObject({ kind: "refused" });
    standin.current.failNext("POST", "/api/auth/record-invite", 500, JSON.stringify({ message: "boom" }));
    expect(await failure(cloud.recordInvite(token, "someone"))).toMatchObject({ kind: "refused", status: 500 });
  });

  it("reads a non-JSON answer of the deletion as a server error", async () => {
    const { token } = await register();
    standin.current.failNext("POST", "/api/auth/delete-account", 502, "<html>bad gateway</html>", { statusText: "Bad Gateway", contentType: "text/html" });
    expect(await failure(cloud.deleteAccount("pw-1", token))).toMatchObject({ kind: "network", message: "Server error: Bad Gateway" });
    standin.current.failNext("POST", "/api/auth/delete-account", 503, "down", { statusText: "" });
    expect((await failure(cloud.deleteAccount("pw-1", token))).message).toBe("Server error: 503");
    await cloud.deleteAccount("pw-1", token);
    expect(standin.current.state.accounts.size).toBe(0);
  });

  it("encodes the search text and sends one profile member at a time", async () => {
    const { token } = await register();
    await cloud.searchUsers("a b@c&d", token);
    expect(lastRequest().query).toBe("?q=a%20b%40c%26d");
    expect(await cloud.searchUsers("ali", token)).toHaveLength(1);

    await cloud.updateProfile(token, { displayName: "Alice A" });
    expect(lastRequest().body).toEqual({ displayName: "Alice A" });
    await cloud.updateProfile(token, { avatar: { type: "emoji", value: "🦊" } });
    expect(lastRequest().body).toEqual({ avatar: { type: "emoji", value: "🦊" } });
    expect(lastRequest().method).toBe("PATCH");
  });

  it("fails on a network error", async () => {
    const { setCloudApiBase } = await import("./config");
    setCloudApiBase("http://127.0.0.1:1");
    try {
      expect(await failure(cloud.requestPasswordReset("a@b.c"))).toMatchObject({ kind: "network" });
    } finally {
      setCloudApiBase(standin.current.url);
    }
  });
});

describe("a service that takes the connection and never answers", () => {
  it.each<[string, () => Promise<unknown>]>([
    ["sign-in", () => cloud.loginAccount("a", "b", "dev", null)],
    ["search", () => cloud.searchUsers("al", "tok")],
    ["inbox send", () => cloud.sendInboxMessage({ toDeviceId: "d", senderName: "n", senderId: "s", token: "blob" })],
    ["invitation", () => cloud.sendContactInvite("d", "n", "s", "u", "uid")],
    ["inbox list", () => cloud.listInbox("d")],
    ["pair generate", () => cloud.generatePairCode("d", "n")],
    ["pair verify", () => cloud.verifyPairCode("1234")],
  ])("%s fails with the time-out text", async (_name, call) => {
    standin.current.hang("*");
    cloud.setCloudTimeoutMs(100);
    try {
      const error = await failure(call());
      expect(error.kind).toBe("timeout");
      expect(cloud.cloudFailureText(error, "Network error")).toBe(cloud.TIMEOUT_TEXT);
    } finally {
      cloud.setCloudTimeoutMs(cloud.CLOUD_TIMEOUT_MS);
    }
  });

  it("gives up on an answer whose body never ends", async () => {
    const { createServer } = await import("node:http");
    const server = createServer((_request, response) => {
      response.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
      response.write('{"messages": [');
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { setCloudApiBase } = await import("./config");
    const address = server.address();
    setCloudApiBase(`http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`);
    cloud.setCloudTimeoutMs(100);
    try {
      expect(await failure(cloud.listInbox("d"))).toMatchObject({ kind: "timeout" });
    } finally {
      cloud.setCloudTimeoutMs(cloud.CLOUD_TIMEOUT_MS);
      setCloudApiBase(standin.current.url);
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  });
});

describe("inbox", () => {
  it("sends with to_device_id and no Authorization, lists and deletes", async () => {
    const id = await cloud.sendInboxMessage({ toDeviceId: "dev-b", senderName: "A", senderId: "dev-a", token: "blobabc" });
    const sent = lastRequest();
    expect(Object.keys(sent.body!)).toEqual(["to_device_id", "sender_name", "sender_id", "token"]);
    expect(sent.headers.authorization).toBeUndefined();
    const list = await cloud.listInbox("dev-b");
    expect(list.ok).toBe(true);
    expect(list.messages).toEqual([expect.objectContaining({ id, token: "blobabc", senderName: "A", senderId: "dev-a" })]);
    await cloud.deleteInboxMessage("dev-b", id!);
    expect((await cloud.listInbox("dev-b")).messages).toEqual([]);
    await expect(cloud.deleteInboxMessage("dev-b", "gone")).resolves.toBeUndefined();
  });

  it.each([
    [JSON.stringify({ detail: "Inbox full" }), "Inbox full"],
    [JSON.stringify({ error: "Nope" }), "Nope"],
    [JSON.stringify({ detail: [{ msg: "field required" }] }), "field required"],
    [JSON.stringify({ detail: [{}] }), "Failed to send"],
    [JSON.stringify({}), "Failed to send"],
    ["not json", "Failed to send"],
  ])("a refusal %s reads %j", async (raw, text) => {
    standin.current.failNext("POST", "/api/inbox/send", 400, raw);
    expect(await failure(cloud.sendInboxMessage({ toDeviceId: "b", senderName: "A", senderId: "a", token: "blob" }))).toMatchObject({
      kind: "refused",
      message: text,
    });
  });

  it("sends invitations and replies with receiver_id and file_size 0, and fails on a refusal", async () => {
    await cloud.sendContactInvite("dev-b", "Alice", "dev-a", "alice", "uid-1");
    expect(lastRequest().body).toEqual({ receiver_id: "dev-b", sender_name: "Alice", sender_id: "dev-a", token: "INVITE:alice:uid-1", file_size: 0 });
    await cloud.replyToInvite("dev-a", "Bob", "dev-b", "m1", false);
    expect(lastRequest().body!.token).toBe("INVITE_DECLINE:m1");
    standin.current.failNext("POST", "/api/inbox/send", 429, JSON.stringify({ detail: "Slow down" }));
    expect(await failure(cloud.replyToInvite("dev-a", "Bob", "dev-b", "m1", true))).toMatchObject({ message: "Slow down" });
  });

  it("keeps only well-formed listed messages and reports a refused list", async () => {
    const raw = JSON.stringify({ messages: [{ id: 7, token: "blob" }, { id: "x" }, null, { id: "y", token: "t", createdAt: "soon" }] });
    standin.current.failNext("GET", "/api/inbox/messages/d", 200, raw);
    const list = await cloud.listInbox("d");
    expect(list.messages).toEqual([
      { id: "7", token: "blob", senderName: "", senderId: "" },
      { id: "y", token: "t", senderName: "", senderId: "" },
    ]);
    standin.current.failNext("GET", "/api/inbox/messages/d", 500, JSON.stringify({ messages: [{ id: "z", token: "blob" }] }));
    expect((await cloud.listInbox("d")).ok).toBe(false);
  });
});

describe("pairing", () => {
  it("generates a code that names this device once, then refuses it", async () => {
    const code = await cloud.generatePairCode("dev-a", "Laptop");
    expect(code).toMatch(/^\d{4}$/);
    expect(lastRequest().headers.authorization).toBeUndefined();
    expect(await cloud.verifyPairCode(code!)).toEqual({ deviceId: "dev-a", deviceName: "Laptop" });
    expect(await failure(cloud.verifyPairCode(code!))).toMatchObject({ status: 404, message: INVALID_PAIR_CODE_TEXT });
  });

  it("refuses an expired code with the same text", async () => {
    const code = (await cloud.generatePairCode("dev-a", "Laptop"))!;
    standin.current.state.codes.get(code)!.expiresAt = Date.now() - 1;
    expect(await failure(cloud.verifyPairCode(code))).toMatchObject({ status: 410, message: INVALID_PAIR_CODE_TEXT });
  });

  it.each([
    [JSON.stringify({ pair_code: "0042" }), "0042"],
    [JSON.stringify({ data: { code: "1234" } }), "1234"],
    [JSON.stringify({ code: 7 }), "0007"],
    [JSON.stringify({ code: "12a4" }), null],
    [JSON.stringify({ message: "ok" }), null],
  ])("reads the code of %s", async (raw, code) => {
    standin.current.failNext("POST", "/api/pair/generate", 200, raw);
    expect(await cloud.generatePairCode("d", "n")).toBe(code);
  });

  it("gives no code for a refused generation", async () => {
    standin.current.failNext("POST", "/api/pair/generate", 503, JSON.stringify({ code: "1234" }));
    expect(await cloud.generatePairCode("d", "n")).toBeNull();
  });

  it.each([
    [500, JSON.stringify({ device_id: "x", device_name: "y" })],
    [200, JSON.stringify({ success: true })],
    [200, "<html>"],
    [403, JSON.stringify({ detail: "Forbidden" })],
  ])("does not take a verify answer %i %s as a pairing", async (status, raw) => {
    standin.current.failNext("POST", "/api/pair/verify", status, raw);
    await expect(cloud.verifyPairCode("1234")).rejects.toBeInstanceOf(CloudError);
  });
});
