// A local stand-in of the cloud service for tests: accounts, inboxes, pairing
// codes and the inbox event stream, all in memory, on plain http on loopback.
// It checks what a client must send (headers, body keys) and answers with the
// statuses and bodies the real service gives, refusals included.
//
//   import { startStandin } from ".../server.mjs";
//   const standin = await startStandin();      // standin.url, standin.close()
//
// or from a shell: node server.mjs [--port N]  (prints "listening <url>")

import { createServer } from "node:http";
import { randomBytes, randomUUID } from "node:crypto";

const MESSAGE_LIFETIME_MS = 30 * 60_000;

export function createState(options = {}) {
  return {
    accounts: new Map(), // uid -> account
    tokens: new Map(), // token -> uid
    otps: new Map(), // email -> code (read by tests: nothing is e-mailed)
    inboxes: new Map(), // deviceId -> messages
    streams: new Map(), // deviceId -> Set<response>
    codes: new Map(), // code -> { deviceId, deviceName, expiresAt }
    pairLifetimeMs: options.pairLifetimeMs ?? 60_000,
    /** Requests as received: { method, path, headers, body } */
    log: [],
    /** Canned answers for the next matching request: { method, path, status, raw } */
    faults: [],
    /** Paths ("METHOD /path", or "*" for all) whose requests are taken and never answered. */
    silent: new Set(),
    /** The requests held unanswered, ended at close. */
    held: new Set(),
    now: () => Date.now(),
  };
}

class Refusal extends Error {
  constructor(status, body) {
    super(typeof body === "string" ? body : JSON.stringify(body));
    this.status = status;
    this.body = body;
  }
}

const refuse = (status, error) => {
  throw new Refusal(status, { error });
};
const detail = (status, text) => {
  throw new Refusal(status, { detail: text });
};

function requireKeys(body, keys) {
  const missing = keys.filter((key) => !(key in body));
  if (missing.length) throw new Refusal(422, { detail: missing.map((key) => ({ loc: ["body", key], msg: `Field required: ${key}` })) });
}

function onlyKeys(body, keys) {
  const extra = Object.keys(body).filter((key) => !keys.includes(key));
  if (extra.length) throw new Refusal(422, { detail: extra.map((key) => ({ loc: ["body", key], msg: `Unexpected field: ${key}` })) });
}

function text(body, key) {
  const value = body[key];
  if (typeof value !== "string") throw new Refusal(422, { detail: [{ loc: ["body", key], msg: `${key} must be a string` }] });
  return value;
}

function publicUser(account) {
  const { password: _password, ...user } = account;
  return user;
}

function signedInAccount(state, headers) {
  const auth = headers.authorization ?? "";
  if (!auth.startsWith("Bearer ")) detail(401, "Not authenticated");
  const uid = state.tokens.get(auth.slice("Bearer ".length));
  const account = uid && state.accounts.get(uid);
  if (!account) detail(401, "Invalid token");
  return account;
}

function noAuth(headers) {
  if (headers.authorization !== undefined) detail(400, "This call takes no Authorization header");
}

function findAccount(state, emailOrUsername) {
  const key = emailOrUsername.toLowerCase();
  for (const account of state.accounts.values()) {
    if (account.email.toLowerCase() === key || account.username === key) return account;
  }
  return undefined;
}

function newToken(state, account) {
  const token = randomBytes(24).toString("hex");
  state.tokens.set(token, account.uid);
  return token;
}

function liveMessages(state, deviceId) {
  const now = state.now();
  const list = (state.inboxes.get(deviceId) ?? []).filter((m) => m.expiresAt > now);
  state.inboxes.set(deviceId, list);
  return list;
}

function deliver(state, deviceId, message) {
  liveMessages(state, deviceId).push(message);
  for (const response of state.streams.get(deviceId) ?? []) {
    response.write(`event: message\ndata: ${JSON.stringify(message)}\n\n`);
  }
}

function newCode(state) {
  for (let tries = 0; tries < 10_000; tries++) {
    const code = String(Math.floor(Math.random() * 10_000)).padStart(4, "0");
    const taken = state.codes.get(code);
    if (!taken || taken.expiresAt <= state.now()) return code;
  }
  throw new Refusal(503, { detail: "No pairing code free" });
}

const AVATAR_COLOR = /^#[0-9a-fA-F]{6}$/;

/** The answer to one request: [status, body]. */
export function answer(state, method, path, query, headers, body) {
  const route = `${method} ${path}`;
  const is = (m, p) => method === m && path === p;
  const account = () => signedInAccount(state, headers);

  if (is("POST", "/api/auth/send-register-otp")) {
    requireKeys(body, ["username", "email"]);
    const username = text(body, "username");
    const email = text(body, "email");
    if (!username || !email) refuse(400, "Username and email are required");
    if (findAccount(state, username) || findAccount(state, email)) refuse(409, "Username or email already registered");
    const otp = String(Math.floor(Math.random() * 1_000_000)).padStart(6, "0");
    state.otps.set(email.toLowerCase(), otp);
    return [200, { message: "Verification code sent" }];
  }
  if (is("POST", "/api/auth/register")) {
    requireKeys(body, ["username", "email", "password", "device_id", "otp", "fcm_token"]);
    const [username, email, password, otp] = ["username", "email", "password", "otp"].map((k) => text(body, k));
    if (state.otps.get(email.toLowerCase()) !== otp) refuse(400, "Invalid or expired verification code");
    if (findAccount(state, username) || findAccount(state, email)) refuse(409, "Username or email already registered");
    state.otps.delete(email.toLowerCase());
    const account = {
      uid: randomUUID(),
      username,
      displayName: username,
      email,
      password,
      sentInvites: [],
      deviceId: text(body, "device_id"),
    };
    state.accounts.set(account.uid, account);
    return [200, { token: newToken(state, account), user: publicUser(account) }];
  }
  if (is("POST", "/api/auth/login")) {
    requireKeys(body, ["email_or_username", "password", "device_id", "fcm_token"]);
    const found = findAccount(state, text(body, "email_or_username"));
    if (!found || found.password !== text(body, "password")) refuse(401, "Invalid credentials");
    found.deviceId = text(body, "device_id");
    return [200, { token: newToken(state, found), user: publicUser(found) }];
  }
  if (is("GET", "/api/auth/me")) return [200, { user: publicUser(account()) }];
  if (is("GET", "/api/users/search")) {
    account();
    const q = (query.get("q") ?? "").replace(/^@/, "").toLowerCase();
    const users = [...state.accounts.values()].filter((a) => q && a.username.includes(q)).map(publicUser);
    return [200, { users }];
  }
  if (is("PATCH", "/api/auth/profile")) {
    const me = account();
    onlyKeys(body, ["displayName", "avatar"]);
    if (Object.keys(body).length !== 1) detail(422, "Send one change at a time");
    if ("displayName" in body) {
      const name = text(body, "displayName").trim();
      if (!name || name.length > 32) refuse(400, "Display name must be 1 to 32 characters");
      me.displayName = name;
    } else {
      const avatar = body.avatar;
      const ok = avatar && (avatar.type === "color" ? AVATAR_COLOR.test(avatar.value) : avatar.type === "emoji" && typeof avatar.value === "string");
      if (!ok) refuse(400, "Invalid avatar");
      me.avatar = { type: avatar.type, value: avatar.value };
    }
    return [200, { user: publicUser(me) }];
  }
  if (is("POST", "/api/auth/record-invite") || is("POST", "/api/auth/remove-invite")) {
    const me = account();
    requireKeys(body, ["targetUid"]);
    const target = text(body, "targetUid");
    if (!state.accounts.has(target)) detail(404, "No such user");
    me.sentInvites = me.sentInvites.filter((uid) => uid !== target);
    if (path.endsWith("record-invite")) me.sentInvites.push(target);
    return [200, { success: true }];
  }
  if (is("POST", "/api/auth/remove-invite-from-sender")) {
    const me = account();
    requireKeys(body, ["senderUid"]);
    const sender = state.accounts.get(text(body, "senderUid"));
    if (!sender) detail(404, "No such user");
    sender.sentInvites = sender.sentInvites.filter((uid) => uid !== me.uid);
    return [200, { success: true }];
  }
  if (is("POST", "/api/auth/forgot-password")) {
    requireKeys(body, ["email"]);
    const found = findAccount(state, text(body, "email"));
    if (!found) refuse(404, "No account with this email");
    state.otps.set(found.email.toLowerCase(), String(Math.floor(Math.random() * 1_000_000)).padStart(6, "0"));
    return [200, { message: "Reset code sent" }];
  }
  if (is("POST", "/api/auth/reset-password")) {
    requireKeys(body, ["email", "otp", "new_password"]);
    const email = text(body, "email").toLowerCase();
    const found = findAccount(state, email);
    if (!found || state.otps.get(email) !== text(body, "otp")) refuse(400, "Invalid or expired verification code");
    state.otps.delete(email);
    found.password = text(body, "new_password");
    return [200, { message: "Password updated" }];
  }
  if (is("POST", "/api/auth/delete-account")) {
    const me = account();
    requireKeys(body, ["password"]);
    if (me.password !== text(body, "password")) refuse(403, "Incorrect password");
    state.accounts.delete(me.uid);
    for (const [token, uid] of state.tokens) if (uid === me.uid) state.tokens.delete(token);
    return [200, { message: "Account deleted" }];
  }

  if (is("POST", "/api/inbox/send")) {
    noAuth(headers);
    const invite = "receiver_id" in body;
    const keys = invite ? ["receiver_id", "sender_name", "sender_id", "token", "file_size"] : ["to_device_id", "sender_name", "sender_id", "token"];
    requireKeys(body, keys);
    onlyKeys(body, keys);
    const to = text(body, invite ? "receiver_id" : "to_device_id");
    const token = text(body, "token");
    if (!to) detail(422, [{ msg: "Recipient is required" }]);
    if (!token || token.length > 8192) detail(400, "Message text must be 1 to 8192 characters");
    const createdAt = state.now();
    const message = {
      id: randomUUID(),
      token,
      senderName: text(body, "sender_name"),
      senderId: text(body, "sender_id"),
      createdAt,
      expiresAt: createdAt + MESSAGE_LIFETIME_MS,
    };
    deliver(state, to, message);
    return [200, { success: true, id: message.id }];
  }
  const inbox = /^\/api\/inbox\/messages\/([^/]+)(?:\/([^/]+))?$/.exec(path);
  if (inbox && method === "GET" && !inbox[2]) {
    noAuth(headers);
    return [200, { messages: liveMessages(state, decodeURIComponent(inbox[1])) }];
  }
  if (inbox && method === "DELETE" && inbox[2]) {
    noAuth(headers);
    const deviceId = decodeURIComponent(inbox[1]);
    const msgId = decodeURIComponent(inbox[2]);
    const list = liveMessages(state, deviceId);
    const kept = list.filter((m) => m.id !== msgId);
    if (kept.length === list.length) detail(404, "Message not found");
    state.inboxes.set(deviceId, kept);
    return [200, { success: true }];
  }
  if (is("POST", "/api/pair/generate")) {
    noAuth(headers);
    requireKeys(body, ["device_id", "device_name"]);
    const code = newCode(state);
    state.codes.set(code, { deviceId: text(body, "device_id"), deviceName: text(body, "device_name"), expiresAt: state.now() + state.pairLifetimeMs });
    return [200, { code, expires_in: Math.round(state.pairLifetimeMs / 1000) }];
  }
  if (is("POST", "/api/pair/verify")) {
    noAuth(headers);
    requireKeys(body, ["code"]);
    const entry = state.codes.get(text(body, "code"));
    if (!entry) detail(404, "Invalid code");
    if (entry.expiresAt <= state.now()) {
      state.codes.delete(text(body, "code"));
      detail(410, "Code expired");
    }
    state.codes.delete(text(body, "code"));
    return [200, { device_id: entry.deviceId, device_name: entry.deviceName }];
  }
  if (is("GET", "/__standin/otp")) return [200, { otp: state.otps.get((query.get("email") ?? "").toLowerCase()) ?? null }];
  detail(404, `No route ${route}`);
}

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Headers": "Content-Type, Authorization",
  "Access-Control-Allow-Methods": "GET, POST, PATCH, DELETE, OPTIONS",
};

function openStream(state, deviceId, request, response) {
  response.writeHead(200, { ...CORS, "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
  response.write(`event: connected\ndata: {"device_id":${JSON.stringify(deviceId)}}\n\n`);
  const set = state.streams.get(deviceId) ?? new Set();
  state.streams.set(deviceId, set);
  set.add(response);
  request.on("close", () => set.delete(response));
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

async function handle(state, request, response) {
  const url = new URL(request.url ?? "/", "http://127.0.0.1");
  const method = request.method ?? "GET";
  if (method === "OPTIONS") {
    response.writeHead(204, CORS);
    response.end();
    return;
  }
  const raw = await readBody(request);
  const entry = { method, path: url.pathname, query: url.search, headers: request.headers, raw, body: undefined };
  state.log.push(entry);
  if (state.silent.has("*") || state.silent.has(`${method} ${url.pathname}`)) {
    // A service that takes the request and never answers.
    state.held.add(response);
    response.on("close", () => state.held.delete(response));
    return;
  }
  const fault = state.faults.findIndex((f) => f.method === method && f.path === url.pathname);
  if (fault >= 0) {
    const [f] = state.faults.splice(fault, 1);
    response.writeHead(f.status, f.statusText ?? "", { ...CORS, "Content-Type": f.contentType ?? "application/json" });
    response.end(f.raw);
    return;
  }
  const stream = /^\/api\/inbox\/stream\/([^/]+)$/.exec(url.pathname);
  if (stream && method === "GET") {
    openStream(state, decodeURIComponent(stream[1]), request, response);
    return;
  }
  let status;
  let body;
  try {
    let parsed = {};
    if (raw) {
      if (!(request.headers["content-type"] ?? "").startsWith("application/json")) detail(415, "Content-Type must be application/json");
      try {
        parsed = JSON.parse(raw);
      } catch {
        detail(400, "Body is not JSON");
      }
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) detail(422, "Body must be an object");
    }
    entry.body = parsed;
    [status, body] = answer(state, method, url.pathname, url.searchParams, request.headers, parsed);
  } catch (error) {
    if (!(error instanceof Refusal)) throw error;
    [status, body] = [error.status, error.body];
  }
  response.writeHead(status, { ...CORS, "Content-Type": "application/json" });
  response.end(JSON.stringify(body));
}

/** Starts a stand-in on 127.0.0.1; port 0 (the default) picks a free one. */
export async function startStandin(options = {}) {
  const state = createState(options);
  const server = createServer((request, response) => {
    handle(state, request, response).catch((error) => {
      response.writeHead(500, { ...CORS, "Content-Type": "application/json" });
      response.end(JSON.stringify({ detail: String(error) }));
    });
  });
  await new Promise((resolve) => server.listen(options.port ?? 0, "127.0.0.1", resolve));
  const address = server.address();
  const url = `http://127.0.0.1:${address.port}`;
  return {
    url,
    state,
    /** The next request of that method and path gets this answer instead. */
    failNext(method, path, status, raw, extra = {}) {
      state.faults.push({ method, path, status, raw, ...extra });
    },
    /** Takes every request of that method and path ("*": every request) and never answers it. */
    hang(method, path) {
      state.silent.add(method === "*" ? "*" : `${method} ${path}`);
    },
    /** Answers again, and ends the requests held so far. */
    answerAgain() {
      state.silent.clear();
      for (const response of state.held) response.destroy();
      state.held.clear();
    },
    async close() {
      for (const response of state.held) response.destroy();
      for (const set of state.streams.values()) for (const response of set) response.end();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const at = process.argv.indexOf("--port");
  const port = at > 0 ? Number(process.argv[at + 1]) : 0;
  const standin = await startStandin({ port });
  console.log(`listening ${standin.url}`);
}
