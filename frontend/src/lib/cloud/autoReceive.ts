import { hasTicketPassword, TicketUnlockError, unlockTicket } from "../ticketPassword";
import { ownHintKeyPair, peerHintKey, provenTickets, type TicketProof } from "./hints";
import { messageKind } from "./messages";
import { AUTO_RECEIVED_KEY, loadContacts, loadIdTimes, noteIds } from "./records";
import type { InboxMessage } from "./types";

// Receives tickets as they arrive in the inbox, when the user allows it. Only
// tickets proven to come from a paired contact are taken (the hint that
// follows each one, sealed with the keys exchanged at pairing: hints.ts); the
// `senderId` of a message is whatever its sender wrote, so it alone proves
// nothing. The rest wait for the user's "Receive". A locked ticket is unlocked
// with its proof's password before anything reaches the sender. At most
// MAX_PARALLEL receives run at once; each id is tried once.
//
// The sender sends the proof only after the service took the ticket, so the
// ticket is often listed a moment before it: a ticket of a paired device is
// looked at again HINT_WAIT_MS after this window first saw it, and taken
// whenever its proof turns up while it is listed.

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
  private readonly queue: { message: InboxMessage; proof: TicketProof }[] = [];
  private running = 0;
  private stopped = false;
  /** Tickets of paired devices still waiting for their proof: when this window first saw each. */
  private readonly awaitingProof = new Map<string, number>();
  private proofTimer: ReturnType<typeof setTimeout> | null = null;
  /** Runs one after the other: each reads and notes the ids tried. */
  private chain: Promise<void> = Promise.resolve();
  private latest: InboxMessage[] = [];

  constructor(
    private readonly deps: AutoReceiveDeps,
    private readonly proofWaitMs = HINT_WAIT_MS,
  ) {}

  stop(): void {
    this.stopped = true;
    this.queue.length = 0;
    if (this.proofTimer !== null) clearTimeout(this.proofTimer);
    this.proofTimer = null;
  }

  /** A run over the listed messages (when the setting is on and the list changed). */
  run(messages: InboxMessage[], enabled: boolean): void {
    if (!enabled || messages.length === 0) return;
    const key = messages.map((m) => m.id).sort().join(",");
    if (key === this.lastHandled) return;
    this.lastHandled = key;
    this.schedule(messages);
  }

  /** Resolves when every run asked for so far has been considered; for tests. */
  settled(): Promise<void> {
    return this.chain;
  }

  private schedule(messages: InboxMessage[]): void {
    this.latest = messages;
    this.chain = this.chain
      .then(() => this.consider(messages))
      .catch((error: unknown) => console.error("Auto-receive failed to look at the inbox:", error));
  }

  private async consider(messages: InboxMessage[]): Promise<void> {
    if (this.stopped || messages !== this.latest) return;
    const contacts = new Set(loadContacts().map((c) => c.deviceId));
    // Only a device this one paired with can prove a ticket; nothing else is taken.
    const fromPaired = messages.filter((m) => messageKind(m.token) === "ticket" && contacts.has(m.senderId) && peerHintKey(m.senderId) !== undefined);
    if (fromPaired.length === 0) return;
    const own = await ownHintKeyPair().catch(() => null);
    const proven = await provenTickets(messages, own, peerHintKey);
    if (this.stopped || messages !== this.latest) return;
    const tried = loadIdTimes(AUTO_RECEIVED_KEY);
    const now = Date.now();
    let nextTry = Infinity;
    const taken: { message: InboxMessage; proof: TicketProof }[] = [];
    for (const message of fromPaired) {
      if (tried.has(message.id)) continue;
      const proof = proven.get(message.id);
      if (proof) {
        this.awaitingProof.delete(message.id);
        taken.push({ message, proof });
        continue;
      }
      // The proof follows the ticket; until it comes the ticket waits. One
      // that never comes stays for the user's "Receive", shown as unverified.
      const since = this.awaitingProof.get(message.id) ?? now;
      this.awaitingProof.set(message.id, since);
      const left = since + this.proofWaitMs - now;
      if (left > 0) nextTry = Math.min(nextTry, left);
    }
    if (this.proofTimer !== null) clearTimeout(this.proofTimer);
    this.proofTimer = null;
    if (nextTry !== Infinity) {
      this.proofTimer = setTimeout(() => {
        this.proofTimer = null;
        this.schedule(this.latest);
      }, nextTry);
    }
    if (taken.length === 0) return;
    noteIds(AUTO_RECEIVED_KEY, taken.map((t) => t.message.id));
    this.queue.push(...taken);
    this.pump();
  }

  private pump(): void {
    while (!this.stopped && this.running < MAX_PARALLEL && this.queue.length > 0) {
      const next = this.queue.shift();
      if (!next) break;
      this.running++;
      void this.receive(next.message, next.proof).finally(() => {
        this.running--;
        this.pump();
      });
    }
  }

  private fail(message: InboxMessage, errorMsg: string): void {
    this.deps.showToast({ id: message.id, senderName: message.senderName, token: message.token, status: "error", errorMsg });
  }

  private async receive(message: InboxMessage, proof: TicketProof): Promise<void> {
    const folder = (await this.deps.saveFolder().catch(() => "")).trim();
    if (!folder) return this.fail(message, NO_FOLDER_TEXT);
    const token = message.token.trim();
    let ticket = token;
    if (hasTicketPassword(token)) {
      // The sender left the password out of its hint: the user types it.
      if (proof.password === undefined) return this.fail(message, PROTECTED_TEXT);
      try {
        ticket = await unlockTicket(token, proof.password);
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
