import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import {
  attributeReceiveEvent,
  checkShare,
  judgeShare,
  newReceiveTrack,
  readReceiveEvent,
  receiveAnswered,
  receiveEnded,
  watchOwnShare,
  type ReceiveEventKind,
  type ReceiveTrack,
  type ReceiveVerdict,
} from "./transferTracker";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

type Step = ReceiveEventKind | `${ReceiveEventKind}:other` | "answered" | "ended";

/** Runs the steps from a fresh receive "own" and answers the verdict of each event; ":other" events name another receive. */
function run(steps: Step[]): (ReceiveVerdict | "-")[] {
  let track: ReceiveTrack | null = newReceiveTrack();
  const verdicts: (ReceiveVerdict | "-")[] = [];
  for (const step of steps) {
    if (step === "answered" || step === "ended") {
      track = step === "answered" ? receiveAnswered(track!) : receiveEnded(track!);
      verdicts.push("-");
      continue;
    }
    const [kind, other] = step.split(":") as [ReceiveEventKind, string | undefined];
    const payload = { receiveId: other ? "other" : "own", progress: "1:2:3", names: "[]" };
    const result = attributeReceiveEvent(track, "own", kind, readReceiveEvent(kind, payload));
    track = result.track;
    verdicts.push(result.verdict);
  }
  return verdicts;
}

describe("receive events", () => {
  it.each<{ name: string; steps: Step[]; verdicts: (ReceiveVerdict | "-")[] }>([
    {
      name: "own receive from start to completion",
      steps: ["started", "file-names", "progress", "completed"],
      verdicts: ["ours", "ours", "ours", "ours"],
    },
    {
      name: "another receive's events, before, beside and after ours, are never ours",
      steps: ["started:other", "progress:other", "started", "file-names:other", "progress", "completed:other", "progress", "completed"],
      verdicts: ["ignore", "ignore", "ours", "ignore", "ours", "ignore", "ours", "ours"],
    },
    {
      name: "its start is taken once",
      steps: ["started", "started", "progress"],
      verdicts: ["ours", "ignore", "ours"],
    },
    {
      name: "after its call answered nothing is ours",
      steps: ["started", "answered", "progress", "completed", "started"],
      verdicts: ["ours", "-", "ignore", "ignore", "ignore"],
    },
    {
      name: "an ended receive whose call is pending takes nothing",
      steps: ["ended", "started", "progress", "completed"],
      verdicts: ["-", "ignore", "ignore", "ignore"],
    },
  ])("$name", ({ steps, verdicts }) => {
    expect(run(steps)).toEqual(verdicts);
  });

  it.each<[ReceiveEventKind, unknown, unknown]>([
    ["started", { receiveId: "r" }, { receiveId: "r", text: undefined }],
    ["progress", { receiveId: "r", progress: "1:2:3" }, { receiveId: "r", text: "1:2:3" }],
    ["file-names", { receiveId: "r", names: '["a"]' }, { receiveId: "r", text: '["a"]' }],
    ["completed", null, null],
    ["progress", "1:2:3", null],
    ["completed", { receiveId: 7 }, null],
  ])("reads %s %j as %j", (kind, payload, report) => {
    expect(readReceiveEvent(kind, payload)).toEqual(report);
  });

  it("without a receive every event is ignored", () => {
    for (const kind of ["started", "progress", "file-names", "completed"] as const) {
      expect(attributeReceiveEvent(null, null, kind, { receiveId: "r", text: undefined })).toEqual({ track: null, verdict: "ignore" });
    }
  });
});

describe("shares", () => {
  it.each([
    { running: "blobA", verdict: "ours" },
    { running: "blobB", verdict: "gone" },
    { running: null, verdict: "gone" },
    { running: undefined, verdict: "unknown" },
  ] as const)("held blobA, running $running → $verdict", ({ running, verdict }) => {
    expect(judgeShare("blobA", running)).toBe(verdict);
  });

  describe("asking the program", () => {
    beforeEach(() => fake.reset());

    it.each([
      { answer: () => "blobA", verdict: "ours" },
      { answer: () => null, verdict: "gone" },
      { answer: () => Promise.reject("no shell"), verdict: "unknown" },
    ] as const)("answer → $verdict", async ({ answer, verdict }) => {
      fake.handle("get_sharing_status", answer);
      expect(await checkShare("blobA")).toBe(verdict);
    });
  });

  describe("watching a window's own share", () => {
    let running: string | null;
    let fail: boolean;
    beforeEach(() => {
      vi.useFakeTimers();
      fake.reset();
      running = "blobA";
      fail = false;
      fake.handle("get_sharing_status", () => (fail ? Promise.reject("busy") : running));
    });
    afterEach(() => vi.useRealTimers());

    it("ends once when the share is replaced, on the timer or on focus, and not on a failed check", async () => {
      const ended = vi.fn();
      const stop = watchOwnShare("blobA", ended, 1000);
      await vi.advanceTimersByTimeAsync(3000);
      expect(ended).not.toHaveBeenCalled();
      fail = true;
      running = null;
      await vi.advanceTimersByTimeAsync(1000);
      expect(ended).not.toHaveBeenCalled();
      fail = false;
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(0);
      expect(ended).toHaveBeenCalledTimes(1);
      const asked = fake.calls("get_sharing_status").length;
      await vi.advanceTimersByTimeAsync(5000);
      window.dispatchEvent(new Event("focus"));
      expect(fake.calls("get_sharing_status")).toHaveLength(asked);
      expect(ended).toHaveBeenCalledTimes(1);
      stop();
    });

    it("a stopped watch asks nothing more", async () => {
      const stop = watchOwnShare("blobA", vi.fn(), 1000);
      stop();
      await vi.advanceTimersByTimeAsync(5000);
      window.dispatchEvent(new Event("focus"));
      expect(fake.calls("get_sharing_status")).toEqual([]);
    });
  });
});
