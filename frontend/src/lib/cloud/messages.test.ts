import { describe, expect, it } from "vitest";
import { bareTicket, isListable, messageKind, parseInvite, parseInviteReply, parsePasswordHint } from "./messages";

describe("message grammar", () => {
  it.each([
    ["blobAAAA", "ticket", true],
    ["blob::pw:v1.a.b.c", "ticket", true],
    ["Blobaaa", "other", true],
    ["screen:abc", "screen", true],
    ["PWDHINT:m1:AAAA", "hint", true],
    ["PWDHINT:", "hint", true],
    ["__PAIR__", "pair", false],
    ["__PAIR__:x25519.abc", "pair", false],
    ["__PAIR__ ", "other", true],
    ["__pair__", "other", true],
    ["__PAIR_ACK__:p256.abc", "pair-ack", false],
    ["__PAIR_CONFIRM__:abc", "pair-confirm", false],
    ["INVITE:alice:uid", "invite", false],
    ["INVITE_ACCEPT:m1", "invite-accept", false],
    ["INVITE_DECLINE:m1", "invite-decline", false],
    ["INVITEx", "other", false],
    ["REQUEST:1", "control", false],
    ["DENY:", "control", false],
    ["CANCEL:9", "control", false],
    ["", "other", true],
    ["<img src=x onerror=alert(1)>", "other", true],
  ])("%j is %s (listed: %s)", (token, kind, listed) => {
    expect(messageKind(token)).toBe(kind);
    expect(isListable(token)).toBe(listed);
  });

  it.each([
    ["INVITE:alice:uid-1", { username: "alice", uid: "uid-1" }],
    ["INVITE: bob ", { username: "bob", uid: "" }],
    ["INVITE:", { username: "", uid: "" }],
    ["INVITE:a:b:c", { username: "a", uid: "b" }],
    ["INVITE_ACCEPT:x", null],
  ])("invitation %j", (token, parsed) => {
    expect(parseInvite(token)).toEqual(parsed);
  });

  it.each([
    ["INVITE_ACCEPT:m1", { accept: true, msgId: "m1" }],
    ["INVITE_DECLINE:m1:uid", { accept: false, msgId: "m1" }],
    ["INVITE:m1", null],
  ])("reply %j", (token, parsed) => {
    expect(parseInviteReply(token)).toEqual(parsed);
  });

  it.each([
    ["PWDHINT:m1:QUJD", { ticketMsgId: "m1", encryptedB64: "QUJD" }],
    ["PWDHINT:m1:a:b", { ticketMsgId: "m1", encryptedB64: "a:b" }],
    ["PWDHINT::", { ticketMsgId: "", encryptedB64: "" }],
    ["PWDHINT:nocolon", null],
    ["pwdhint:m:x", null],
  ])("hint %j", (token, parsed) => {
    expect(parsePasswordHint(token)).toEqual(parsed);
  });

  it("reads the bare form of tickets", () => {
    expect(bareTicket("blobA::pw:v1.x")).toBe("blobA");
    expect(bareTicket("blobA")).toBe("blobA");
  });
});
