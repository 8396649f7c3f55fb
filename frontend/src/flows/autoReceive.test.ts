import { describe, expect, it } from "vitest";
import { CommandError } from "../lib/bridge-errors";
import type { InboxMessage } from "../lib/cloud/types";
import { playFlow } from "../test/playFlow";
import {
  autoReceiveReducer,
  DONE_TOAST_MS,
  HINT_UNREADABLE_TEXT,
  initialAutoReceive,
  MAX_PARALLEL,
  NO_FOLDER_TEXT,
  PROTECTED_TEXT,
  WRONG_PASSWORD_TEXT,
  type AutoReceiveEffect,
  type AutoReceiveEvent,
  type AutoReceiveState,
} from "./autoReceive";

const WAIT = 1_000;
const msg = (id: string, token = `blob${id}`, senderId = "bob"): InboxMessage => ({ id, token, senderName: "Bob", senderId, createdAt: 0 });
const LOCKED = "blobL::pw:sealed\n";

const play = (events: AutoReceiveEvent[], from: AutoReceiveState) => playFlow(autoReceiveReducer, events, from);
const types = (effects: AutoReceiveEffect[]) => effects.map((e) => e.type);
const toasts = (effects: AutoReceiveEffect[]) => effects.flatMap((e) => (e.type === "toast" ? [e.toast] : []));

/** A list of `messages` looked at up to its proofs (the effects of that last step): `proven` ids have one (with `password`, if given, for the first). */
function lookedAt(messages: InboxMessage[], proven: string[], { tried = [] as string[], now = 100, from = initialAutoReceive(WAIT), password = undefined as string | undefined } = {}) {
  const listed = play([{ type: "listed", messages, enabled: true }], from).state;
  const paired = play([{ type: "pairedKnown", list: listed.list, paired: new Set(["bob"]) }], listed).state;
  const proofs = new Map(proven.map((id, i) => [id, i === 0 && password !== undefined ? { password } : {}]));
  return play([{ type: "provenKnown", list: listed.list, proven: proofs, tried: new Set(tried), now }], paired);
}

describe("which lists are looked at", () => {
  const a = msg("a");
  const b = msg("b");
  const seen = play([{ type: "listed", messages: [a, b], enabled: true }], initialAutoReceive()).state;
  it.each<{ name: string; from: AutoReceiveState; messages: InboxMessage[]; enabled?: boolean; looks: boolean }>([
    { name: "a new list", from: initialAutoReceive(), messages: [a], looks: true },
    { name: "a list with the setting off", from: initialAutoReceive(), messages: [a], enabled: false, looks: false },
    { name: "an empty list", from: initialAutoReceive(), messages: [], looks: false },
    { name: "the same ids in another order", from: seen, messages: [b, a], looks: false },
    { name: "one id more", from: seen, messages: [a, b, msg("c")], looks: true },
    { name: "a list after the stop", from: { ...initialAutoReceive(), stopped: true }, messages: [a], looks: false },
  ])("$name: looked at $looks", ({ from, messages, enabled = true, looks }) => {
    const { state, effects } = play([{ type: "listed", messages, enabled }], from);
    expect(effects).toEqual(looks ? [{ type: "lookUpPaired", list: from.list + 1, messages }] : []);
    if (looks) expect(state.latest).toBe(messages);
  });

  it("drops the answers of a list that a newer one replaced", () => {
    const first = play([{ type: "listed", messages: [a], enabled: true }], initialAutoReceive()).state;
    const second = play([{ type: "listed", messages: [a, b], enabled: true }], first).state;
    const paired = new Set(["bob"]);
    expect(play([{ type: "pairedKnown", list: first.list, paired }], second).effects).toEqual([]);
    expect(play([{ type: "provenKnown", list: first.list, proven: new Map([["a", {}]]), tried: new Set(), now: 1 }], second).effects).toEqual([]);
    expect(play([{ type: "pairedKnown", list: second.list, paired }], second).effects).toEqual([{ type: "prove", list: second.list, messages: [a, b] }]);
  });

  it("proves nothing when no ticket comes from a paired sender", () => {
    const list = [msg("s", "screen:x"), msg("h", "PWDHINT:a:b"), msg("x", "blobX", "stranger")];
    const listed = play([{ type: "listed", messages: list, enabled: true }], initialAutoReceive()).state;
    expect(play([{ type: "pairedKnown", list: listed.list, paired: new Set(["bob"]) }], listed).effects).toEqual([]);
  });
});

describe("which tickets are taken", () => {
  it("takes proven untried tickets, MAX_PARALLEL at a time, and notes them tried", () => {
    const ids = ["a", "b", "c", "d"];
    const { state, effects } = lookedAt([...ids.map((id) => msg(id)), msg("t")], ["t", ...ids], { tried: ["t"] });
    expect(effects).toContainEqual({ type: "noteTried", ids });
    expect(effects.filter((e) => e.type === "askFolder")).toHaveLength(MAX_PARALLEL);
    expect(state.running.size).toBe(MAX_PARALLEL);
    expect(state.queue.map((j) => j.message.id)).toEqual(ids.slice(MAX_PARALLEL));
  });

  it("holds an unproven ticket for its proof from when it was first seen, then leaves it", () => {
    const list = [msg("a")];
    const first = lookedAt(list, [], { now: 100 });
    expect(first.effects).toEqual([
      { type: "stopTimer", timer: "proofWait" },
      { type: "startTimer", timer: "proofWait", ms: WAIT, fire: { type: "proofWaitOver" } },
    ]);
    // Looked at again (a longer list) 600 ms later: the wait counts from the first sight.
    const again = lookedAt([...list, msg("h", "PWDHINT:x")], [], { now: 700, from: first.state });
    expect(again.effects).toContainEqual(expect.objectContaining({ type: "startTimer", ms: WAIT - 600 }));
    // The wait is over: looked at once more, no new wait and nothing taken.
    const over = play([{ type: "proofWaitOver" }], again.state);
    expect(over.effects).toEqual([{ type: "lookUpPaired", list: again.state.list, messages: again.state.latest }]);
    const late = play(
      [
        { type: "pairedKnown", list: again.state.list, paired: new Set(["bob"]) },
        { type: "provenKnown", list: again.state.list, proven: new Map(), tried: new Set(), now: 100 + WAIT },
      ],
      again.state,
    );
    expect(types(late.effects)).toEqual(["prove", "stopTimer"]);
    // Its proof turns up after all: taken then.
    expect(types(lookedAt([...list, msg("h2", "PWDHINT:y")], ["a"], { now: 5_000, from: late.state }).effects)).toContain("askFolder");
  });

  it("stops: the queue is emptied and the wait for proofs ends", () => {
    const { state } = lookedAt(["a", "b", "c"].map((id) => msg(id)), ["a", "b", "c"]);
    const stopped = play([{ type: "stopped" }], state);
    expect(stopped.effects).toEqual([{ type: "stopTimer", timer: "proofWait" }]);
    expect(stopped.state.queue).toEqual([]);
    // A receive under way ends without starting the next.
    expect(types(play([{ type: "receiveFailed", job: 1, error: "x", now: 1 }], stopped.state).effects)).not.toContain("askFolder");
  });
});

describe("one receive", () => {
  /** The state with the receive of `token` under way (job 1), and one more ticket queued behind a full set. */
  function oneRunning(token: string, password?: string) {
    const ids = ["a", ...Array.from({ length: MAX_PARALLEL }, (_, i) => `q${i}`)];
    return lookedAt([msg("a", token), ...ids.slice(1).map((id) => msg(id))], ids, { password }).state;
  }
  const at = (state: AutoReceiveState, events: AutoReceiveEvent[]) => play(events, state);

  const folder = { type: "folderKnown", job: 1, folder: "/d", now: 5 } as const;
  it.each<{ name: string; token: string; password?: string; events: AutoReceiveEvent[]; receives?: { ticket: string; folder: string }; error?: string; unlock?: boolean }>([
    { name: "a plain ticket into the trimmed folder", token: "blobA  ", events: [{ type: "folderKnown", job: 1, folder: " /home/me/Downloads ", now: 5 }], receives: { ticket: "blobA", folder: "/home/me/Downloads" } },
    { name: "no save folder", token: "blobA", events: [{ type: "folderKnown", job: 1, folder: "  ", now: 5 }], error: NO_FOLDER_TEXT },
    { name: "a locked ticket whose proof has no password", token: LOCKED, events: [folder], error: PROTECTED_TEXT },
    { name: "a locked ticket is unlocked first", token: LOCKED, password: "pw", events: [folder], unlock: true },
    { name: "then received unlocked", token: LOCKED, password: "pw", events: [folder, { type: "unlocked", job: 1, ticket: "blobOPEN", now: 6 }], receives: { ticket: "blobOPEN", folder: "/d" } },
    { name: "a wrong password", token: LOCKED, password: "pw", events: [folder, { type: "unlockFailed", job: 1, wrongPassword: true }], error: WRONG_PASSWORD_TEXT },
    { name: "a damaged ticket", token: LOCKED, password: "pw", events: [folder, { type: "unlockFailed", job: 1, wrongPassword: false }], error: HINT_UNREADABLE_TEXT },
  ])("$name", ({ token, password, events, receives, error, unlock }) => {
    const { state, effects } = at(oneRunning(token, password), events);
    if (receives) {
      expect(effects).toContainEqual({ type: "receive", job: 1, ...receives });
      expect(toasts(effects)).toEqual([expect.objectContaining({ status: "downloading" })]);
    }
    if (error) {
      expect(toasts(effects)).toEqual([expect.objectContaining({ status: "error", errorMsg: error })]);
      // Its place goes to the next queued ticket.
      expect(state.running.has(1)).toBe(false);
      expect(effects.filter((e) => e.type === "askFolder")).toEqual([{ type: "askFolder", job: MAX_PARALLEL + 1 }]);
    }
    if (unlock) expect(effects).toEqual([{ type: "unlock", job: 1, token: LOCKED.trim(), password: "pw" }]);
  });

  it("records, notifies and shows a completion, then dismisses its toast", () => {
    const started = at(oneRunning("blobA"), [{ type: "folderKnown", job: 1, folder: "/home/me/Downloads", now: 1_000 }]).state;
    const { state, effects } = at(started, [{ type: "received", job: 1, now: 4_000 }]);
    expect(effects).toEqual([
      { type: "history", record: expect.objectContaining({ status: "completed", duration: 3_000, timestamp: 4_000, savePath: "/home/me/Downloads" }) },
      { type: "notify", title: "File received", body: "From Bob — saved to me/Downloads" },
      { type: "toast", toast: expect.objectContaining({ id: "a", status: "done" }) },
      { type: "startTimer", timer: "dismiss:a", ms: DONE_TOAST_MS, fire: { type: "dismissDue", id: "a" } },
      { type: "askFolder", job: MAX_PARALLEL + 1 },
    ]);
    expect(at(state, [{ type: "dismissDue", id: "a" }]).effects).toEqual([{ type: "dismissToast", id: "a" }]);
  });

  it("records a failed receive and maps its error", () => {
    const started = at(oneRunning("blobA"), [{ type: "folderKnown", job: 1, folder: "/d", now: 1 }]).state;
    const error = new CommandError("receive_file", "Failed to receive file: error: Connection failed: timed out", "sender-unreachable");
    const { effects } = at(started, [{ type: "receiveFailed", job: 1, error, now: 2 }]);
    expect(effects[0]).toEqual({ type: "history", record: expect.objectContaining({ status: "cancelled", fileName: "Auto-receive failed", failure: "Could not connect to sender. They may have closed QuillFerry." }) });
    expect(toasts(effects)).toEqual([expect.objectContaining({ status: "error", errorMsg: "Could not connect to sender. They may have closed QuillFerry." })]);
  });

  it("starts no download once stopped, but still reports a missing folder", () => {
    const stopped = at(oneRunning("blobA"), [{ type: "stopped" }]).state;
    expect(at(stopped, [{ type: "folderKnown", job: 1, folder: "/d", now: 1 }]).effects).toEqual([]);
    expect(toasts(at(stopped, [{ type: "folderKnown", job: 1, folder: "", now: 1 }]).effects)).toEqual([expect.objectContaining({ errorMsg: NO_FOLDER_TEXT })]);
  });
});
