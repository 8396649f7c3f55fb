import { kindOf } from "../lib/bridge-errors";
import type { TicketProof } from "../lib/cloud/hints";
import { messageKind } from "../lib/cloud/messages";
import type { InboxMessage } from "../lib/cloud/types";
import type { TransferRecord } from "../lib/history";
import { savedDisplayName } from "../lib/receiver";
import { hasTicketPassword } from "../lib/ticketPassword";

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
//
// Each list is looked at in two steps (which senders are paired; which tickets
// are proven and untried), one list after the other; a step that answers for
// a list that a newer one replaced is dropped.

export const MAX_PARALLEL = 2;
export const HINT_WAIT_MS = 10_000;
/** How long a "done" toast stays. */
export const DONE_TOAST_MS = 4_000;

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

export type AutoReceiveRecord = Omit<TransferRecord, "id"> & { direction: "received" };

/** The failure text a receive error maps to, by the kind the native side gave it. */
export function receiveFailureText(error: unknown): string {
  if (kindOf(error) === "sender-unreachable") return "Could not connect to sender. They may have closed QuillFerry.";
  return "Transfer failed.";
}

/** The last two components of a folder, for the notification. */
export function shortFolder(path: string): string {
  if (!path.includes("/")) return path;
  return path.split("/").slice(-2).join("/");
}

/** One ticket taken for receiving, from the queue to its end. */
export interface AutoReceiveJob {
  message: InboxMessage;
  proof: TicketProof;
  /** Known once asked (trimmed). */
  folder?: string;
  /** When its download began. */
  started?: number;
}

export interface AutoReceiveState {
  stopped: boolean;
  proofWaitMs: number;
  /** The ids of the last list taken, sorted: the same list again is not looked at. */
  lastKey: string;
  /** Counts the lists taken; a step answering for an older one is dropped. */
  list: number;
  latest: readonly InboxMessage[];
  /** The tickets of paired senders in the list being looked at. */
  candidates: readonly InboxMessage[];
  /** Tickets of paired devices still waiting for their proof: when this window first saw each. */
  awaitingProof: ReadonlyMap<string, number>;
  queue: readonly AutoReceiveJob[];
  /** The receives under way, by job number. */
  running: ReadonlyMap<number, AutoReceiveJob>;
  nextJob: number;
}

export function initialAutoReceive(proofWaitMs = HINT_WAIT_MS): AutoReceiveState {
  return {
    stopped: false,
    proofWaitMs,
    lastKey: "",
    list: 0,
    latest: [],
    candidates: [],
    awaitingProof: new Map(),
    queue: [],
    running: new Map(),
    nextJob: 1,
  };
}

export type AutoReceiveTimer = "proofWait" | `dismiss:${string}`;

export type AutoReceiveEvent =
  /** The inbox listed these messages; `enabled`: the user's setting. */
  | { type: "listed"; messages: readonly InboxMessage[]; enabled: boolean }
  /** A ticket's wait for its proof is over: the latest list is looked at again. */
  | { type: "proofWaitOver" }
  /** The senders of `list` that are paired contacts with a key of theirs. */
  | { type: "pairedKnown"; list: number; paired: ReadonlySet<string> }
  /** The proven tickets of `list` (id to proof) and the ids tried before. */
  | { type: "provenKnown"; list: number; proven: ReadonlyMap<string, TicketProof>; tried: ReadonlySet<string>; now: number }
  /** The save folder as set (untrimmed; empty when it could not be read). */
  | { type: "folderKnown"; job: number; folder: string; now: number }
  | { type: "unlocked"; job: number; ticket: string; now: number }
  | { type: "unlockFailed"; job: number; wrongPassword: boolean }
  /** `savedNames`: the names the receive saved under, as written ("report (1).pdf"). */
  | { type: "received"; job: number; now: number; savedNames?: string[] }
  | { type: "receiveFailed"; job: number; error: unknown; now: number }
  | { type: "dismissDue"; id: string }
  | { type: "stopped" };

export type AutoReceiveEffect =
  /** Finds which senders of the list are paired (the look waits for the ones before it). */
  | { type: "lookUpPaired"; list: number; messages: readonly InboxMessage[] }
  /** Opens the proofs of the list and reads the ids tried before. */
  | { type: "prove"; list: number; messages: readonly InboxMessage[] }
  | { type: "noteTried"; ids: string[] }
  | { type: "startTimer"; timer: AutoReceiveTimer; ms: number; fire: AutoReceiveEvent }
  | { type: "stopTimer"; timer: AutoReceiveTimer }
  | { type: "askFolder"; job: number }
  | { type: "unlock"; job: number; token: string; password: string }
  | { type: "receive"; job: number; ticket: string; folder: string }
  | { type: "history"; record: AutoReceiveRecord }
  | { type: "notify"; title: string; body: string }
  | { type: "toast"; toast: AutoReceiveToast }
  | { type: "dismissToast"; id: string };

type Step = { state: AutoReceiveState; effects: AutoReceiveEffect[] };

const current = (state: AutoReceiveState, list: number) => !state.stopped && list === state.list;

/** A list's tickets whose sender is paired: only those can be proven. */
function ticketsOfPaired(messages: readonly InboxMessage[], paired: ReadonlySet<string>): InboxMessage[] {
  return messages.filter((m) => messageKind(m.token) === "ticket" && paired.has(m.senderId));
}

/** Starts queued receives while there is room. */
function pump(state: AutoReceiveState, effects: AutoReceiveEffect[]): AutoReceiveState {
  if (state.stopped || state.running.size >= MAX_PARALLEL || state.queue.length === 0) return state;
  const running = new Map(state.running);
  const started = state.queue.slice(0, MAX_PARALLEL - running.size);
  let nextJob = state.nextJob;
  for (const taken of started) {
    const job = nextJob++;
    running.set(job, taken);
    effects.push({ type: "askFolder", job });
  }
  return { ...state, running, queue: state.queue.slice(started.length), nextJob };
}

/** A receive is over: its place goes to the next queued one. */
function end(state: AutoReceiveState, job: number, effects: AutoReceiveEffect[]): Step {
  const running = new Map(state.running);
  running.delete(job);
  return { state: pump({ ...state, running }, effects), effects };
}

function toast(job: AutoReceiveJob, status: AutoReceiveToast["status"], errorMsg?: string): AutoReceiveEffect {
  const { id, senderName, token } = job.message;
  return { type: "toast", toast: errorMsg === undefined ? { id, senderName, token, status } : { id, senderName, token, status, errorMsg } };
}

function fail(state: AutoReceiveState, number: number, job: AutoReceiveJob, errorMsg: string, effects: AutoReceiveEffect[] = []): Step {
  effects.push(toast(job, "error", errorMsg));
  return end(state, number, effects);
}

/** The ticket is ready: its download begins, unless auto-receive was stopped meanwhile. */
function download(state: AutoReceiveState, number: number, job: AutoReceiveJob, ticket: string, now: number): Step {
  if (state.stopped) return end(state, number, []);
  const running = new Map(state.running);
  running.set(number, { ...job, started: now });
  return {
    state: { ...state, running },
    effects: [toast(job, "downloading"), { type: "receive", job: number, ticket, folder: job.folder ?? "" }],
  };
}

function lookAt(state: AutoReceiveState): AutoReceiveEffect[] {
  return state.stopped ? [] : [{ type: "lookUpPaired", list: state.list, messages: state.latest }];
}

/** The auto-receive flow: one event in, the next state and the effects it asks for out. */
export function autoReceiveReducer(state: AutoReceiveState, event: AutoReceiveEvent): Step {
  switch (event.type) {
    case "listed": {
      if (!event.enabled || event.messages.length === 0) return { state, effects: [] };
      const key = event.messages.map((m) => m.id).sort().join(",");
      if (key === state.lastKey) return { state, effects: [] };
      const next = { ...state, lastKey: key, list: state.list + 1, latest: event.messages, candidates: [] };
      return { state: next, effects: lookAt(next) };
    }
    case "proofWaitOver":
      return { state, effects: lookAt(state) };
    case "pairedKnown": {
      if (!current(state, event.list)) return { state, effects: [] };
      const candidates = ticketsOfPaired(state.latest, event.paired);
      if (candidates.length === 0) return { state, effects: [] };
      return { state: { ...state, candidates }, effects: [{ type: "prove", list: event.list, messages: state.latest }] };
    }
    case "provenKnown": {
      if (!current(state, event.list)) return { state, effects: [] };
      const awaitingProof = new Map(state.awaitingProof);
      const taken: AutoReceiveJob[] = [];
      let nextTry = Infinity;
      for (const message of state.candidates) {
        if (event.tried.has(message.id)) continue;
        const proof = event.proven.get(message.id);
        if (proof) {
          awaitingProof.delete(message.id);
          taken.push({ message, proof });
          continue;
        }
        // The proof follows the ticket; until it comes the ticket waits. One
        // that never comes stays for the user's "Receive", shown as unverified.
        const since = awaitingProof.get(message.id) ?? event.now;
        awaitingProof.set(message.id, since);
        const left = since + state.proofWaitMs - event.now;
        if (left > 0) nextTry = Math.min(nextTry, left);
      }
      const effects: AutoReceiveEffect[] = [{ type: "stopTimer", timer: "proofWait" }];
      if (nextTry !== Infinity) effects.push({ type: "startTimer", timer: "proofWait", ms: nextTry, fire: { type: "proofWaitOver" } });
      let next: AutoReceiveState = { ...state, awaitingProof };
      if (taken.length > 0) {
        effects.push({ type: "noteTried", ids: taken.map((t) => t.message.id) });
        next = pump({ ...next, queue: [...next.queue, ...taken] }, effects);
      }
      return { state: next, effects };
    }
    case "folderKnown": {
      const job = state.running.get(event.job);
      if (!job) return { state, effects: [] };
      const folder = event.folder.trim();
      if (!folder) return fail(state, event.job, job, NO_FOLDER_TEXT);
      const withFolder = { ...job, folder };
      const token = job.message.token.trim();
      if (!hasTicketPassword(token)) return download(state, event.job, withFolder, token, event.now);
      // The sender left the password out of its hint: the user types it.
      if (job.proof.password === undefined) return fail(state, event.job, job, PROTECTED_TEXT);
      const running = new Map(state.running);
      running.set(event.job, withFolder);
      return { state: { ...state, running }, effects: [{ type: "unlock", job: event.job, token, password: job.proof.password }] };
    }
    case "unlocked": {
      const job = state.running.get(event.job);
      return job ? download(state, event.job, job, event.ticket, event.now) : { state, effects: [] };
    }
    case "unlockFailed": {
      const job = state.running.get(event.job);
      if (!job) return { state, effects: [] };
      return fail(state, event.job, job, event.wrongPassword ? WRONG_PASSWORD_TEXT : HINT_UNREADABLE_TEXT);
    }
    case "received": {
      const job = state.running.get(event.job);
      if (!job) return { state, effects: [] };
      const folder = job.folder ?? "";
      const saved = event.savedNames && event.savedNames.length > 0 ? savedDisplayName(event.savedNames) : null;
      return end(state, event.job, [
        {
          type: "history",
          record: {
            direction: "received",
            status: "completed",
            fileName: saved ?? "Auto-received file",
            fileSize: 0,
            duration: event.now - (job.started ?? event.now),
            timestamp: event.now,
            savePath: folder,
          },
        },
        {
          type: "notify",
          title: "File received",
          body: `${saved ? `${saved} from` : "From"} ${job.message.senderName} — saved to ${shortFolder(folder)}`,
        },
        toast(job, "done"),
        { type: "startTimer", timer: `dismiss:${job.message.id}`, ms: DONE_TOAST_MS, fire: { type: "dismissDue", id: job.message.id } },
      ]);
    }
    case "receiveFailed": {
      const job = state.running.get(event.job);
      if (!job) return { state, effects: [] };
      const failure = receiveFailureText(event.error);
      const record: AutoReceiveRecord = { direction: "received", status: "cancelled", fileName: "Auto-receive failed", fileSize: 0, duration: 0, timestamp: event.now, failure };
      return fail(state, event.job, job, failure, [{ type: "history", record }]);
    }
    case "dismissDue":
      return { state, effects: [{ type: "dismissToast", id: event.id }] };
    case "stopped":
      // Receives under way finish; nothing new starts.
      return { state: { ...state, stopped: true, queue: [] }, effects: [{ type: "stopTimer", timer: "proofWait" }] };
  }
}
