import { hasTicketPassword, TicketUnlockError, unlockTicket } from "../ticketPassword";
import { decryptPasswordHint, ownHintKeyPair, peerHintKey } from "./hints";
import { messageKind, parsePasswordHint } from "./messages";
import { AUTO_RECEIVED_KEY, isTrustedContact, loadContacts, loadIdTimes, noteIds } from "./records";
import type { InboxMessage } from "./types";

// Receives tickets as they arrive in the inbox, when the user allows it. Only
// tickets from devices the user chose (paired, or accepted through an
// invitation) are taken; the rest wait for the user's "Receive". A locked
// ticket is unlocked with its hint's password before anything reaches the
// sender. At most MAX_PARALLEL receives run at once; each id is tried once.
//
// The sender sends a locked ticket's hint only after the service took the
// ticket, so the ticket is often listed a moment before its hint: a locked
// ticket without a hint waits up to HINT_WAIT_MS (from when this window first
// saw it) before it is tried without one.

export const MAX_PARALLEL = 2;
export const HINT_WAIT_MS = 10_000;

export const NO_FOLDER_TEXT = "No save folder set. Go to Settings → Save Location.";
export const PROTECTED_TEXT = "This transfer is password protected. Open the Receive tab and enter the password to download.";
export const HINT_UNREADABLE_TEXT = "Could not decrypt password hint. Please receive this file manually.";
export const WRONG_PASSWORD_TEXT = "Password verification failed. Please receive this file manually.";

export interface AutoReceiveToast {
  id: string;
  senderName: string;
  token: string;
  status: "downloading" | "done" | "error";
  errorMsg?: string;
}

export interface AutoReceiveDeps {
  saveFolder(): Promise<string>;
  receiveFile(ticket: string, outputPath: string): Promise<void>;
  addRecord(record: { direction: "received"; status: "completed" | "cancelled"; fileName: string; fileSize: number; duration: number; timestamp: number; savePath?: string }): void;
  notify(title: string, body: string): void;
  showToast(toast: AutoReceiveToast): void;
  dismissToast(id: string): void;
}

/** The failure text a receive error maps to. */
export function receiveFailureText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (text.includes("connect")) return "Could not connect to sender. They may have closed QuillFerry.";
  if (text.includes("already exists")) return "File already exists in your save folder.";
  return "Transfer failed.";
}

/** The last two components of a folder, for the notification. */
export function shortFolder(path: string): string {
  if (!path.includes("/")) return path;
  return path.split("/").slice(-2).join("/");
}

export class AutoReceiver {
  private lastHandled = "";
  private readonly queue: InboxMessage[] = [];
  private running = 0;
  private stopped = false;
  /** Locked tickets still waiting for their hint: when this window first saw each. */
  private readonly awaitingHint = new Map<string, number>();
  private hintTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly deps: AutoReceiveDeps,
    private readonly hintWaitMs = HINT_WAIT_MS,
  ) {}

  stop(): void {
    this.stopped = true;
    this.queue.length = 0;
    if (this.hintTimer !== null) clearTimeout(this.hintTimer);
    this.hintTimer = null;
  }

  /** A run over the listed messages (when the setting is on and the list changed). */
  run(messages: InboxMessage[], enabled: boolean): void {
    if (!enabled || messages.length === 0) return;
    const key = messages.map((m) => m.id).sort().join(",");
    if (key === this.lastHandled) return;
    this.lastHandled = key;
    this.consider(messages);
  }

  private consider(messages: InboxMessage[]): void {
    if (this.stopped) return;
    const tried = loadIdTimes(AUTO_RECEIVED_KEY);
    const contacts = loadContacts();
    const hints = new Map<string, { sealed: string; senderId: string }>();
    for (const message of messages) {
      const hint = parsePasswordHint(message.token);
      if (hint) hints.set(hint.ticketMsgId, { sealed: hint.encryptedB64, senderId: message.senderId });
    }
    const now = Date.now();
    let nextTry = Infinity;
    const candidates = messages.filter((m) => {
      if (messageKind(m.token) !== "ticket" || tried.has(m.id) || !isTrustedContact(contacts.find((c) => c.deviceId === m.senderId))) return false;
      const wait = this.hintWaitLeft(m, hints, now);
      if (wait > 0) nextTry = Math.min(nextTry, wait);
      return wait === 0;
    });
    if (this.hintTimer !== null) clearTimeout(this.hintTimer);
    this.hintTimer = null;
    if (nextTry !== Infinity) {
      this.hintTimer = setTimeout(() => {
        this.hintTimer = null;
        this.consider(messages);
      }, nextTry);
    }
    if (candidates.length === 0) return;
    noteIds(AUTO_RECEIVED_KEY, candidates.map((m) => m.id));
    for (const candidate of candidates) this.queue.push({ ...candidate });
    this.hints = hints;
    this.pump();
  }

  private hints = new Map<string, { sealed: string; senderId: string }>();

  /** Milliseconds a locked ticket is still held back for a hint that may come; 0 when it is not. */
  private hintWaitLeft(message: InboxMessage, hints: Map<string, unknown>, now: number): number {
    if (!hasTicketPassword(message.token) || hints.has(message.id)) {
      this.awaitingHint.delete(message.id);
      return 0;
    }
    const since = this.awaitingHint.get(message.id) ?? now;
    this.awaitingHint.set(message.id, since);
    return Math.max(0, since + this.hintWaitMs - now);
  }

  private pump(): void {
    while (!this.stopped && this.running < MAX_PARALLEL && this.queue.length > 0) {
      const next = this.queue.shift();
      if (!next) break;
      this.running++;
      void this.receive(next).finally(() => {
        this.running--;
        this.pump();
      });
    }
  }

  private fail(message: InboxMessage, errorMsg: string): void {
    this.deps.showToast({ id: message.id, senderName: message.senderName, token: message.token, status: "error", errorMsg });
  }

  private async passwordFor(message: InboxMessage): Promise<string | null | "missing"> {
    const hint = this.hints.get(message.id);
    if (!hint || hint.senderId !== message.senderId) return "missing";
    const own = await ownHintKeyPair();
    const peer = peerHintKey(message.senderId);
    if (!own || !peer) return null;
    return decryptPasswordHint(hint.sealed, message.id, own, peer);
  }

  private async receive(message: InboxMessage): Promise<void> {
    const folder = (await this.deps.saveFolder().catch(() => "")).trim();
    if (!folder) return this.fail(message, NO_FOLDER_TEXT);
    const token = message.token.trim();
    let ticket = token;
    if (hasTicketPassword(token)) {
      const password = await this.passwordFor(message);
      if (password === "missing") return this.fail(message, PROTECTED_TEXT);
      if (password === null) return this.fail(message, HINT_UNREADABLE_TEXT);
      try {
        ticket = await unlockTicket(token, password);
      } catch (error) {
        return this.fail(message, error instanceof TicketUnlockError && error.reason === "wrong-password" ? WRONG_PASSWORD_TEXT : HINT_UNREADABLE_TEXT);
      }
    }
    if (this.stopped) return;
    const started = Date.now();
    this.deps.showToast({ id: message.id, senderName: message.senderName, token: message.token, status: "downloading" });
    try {
      await this.deps.receiveFile(ticket, folder);
    } catch (error) {
      this.deps.addRecord({ direction: "received", status: "cancelled", fileName: "Auto-receive failed", fileSize: 0, duration: 0, timestamp: Date.now() });
      return this.fail(message, receiveFailureText(error));
    }
    this.deps.addRecord({
      direction: "received",
      status: "completed",
      fileName: "Auto-received file",
      fileSize: 0,
      duration: Date.now() - started,
      timestamp: Date.now(),
      savePath: folder,
    });
    this.deps.notify("File received", `From ${message.senderName} — saved to ${shortFolder(folder)}`);
    this.deps.showToast({ id: message.id, senderName: message.senderName, token: message.token, status: "done" });
    setTimeout(() => this.deps.dismissToast(message.id), 4_000);
  }
}
