import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import {
  attributeReceiveEvent,
  checkShare,
  judgeShare,
  newReceiveTrack,
  receiveAnswered,
  receiveEnded,
  watchOwnShare,
  type ReceiveEventKind,
  type ReceiveTrack,
  type ReceiveVerdict,
} from "./transferTracker";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

type Step = ReceiveEventKind | "answered" | "ended";

/** Runs the steps from a fresh receive and answers the verdict of each event. */
function run(steps: Step[]): { verdicts: (ReceiveVerdict | "-")[]; track: ReceiveTrack | null } {
  let track: ReceiveTrack | null = newReceiveTrack();
  const verdicts: (ReceiveVerdict | "-")[] = [];
  for (const step of steps) {
    if (step === "answered" || step === "ended") {
      track = step === "answered" ? receiveAnswered(track!) : receiveEnded(track!);
      verdicts.push("-");
      continue;
    }
    const result = attributeReceiveEvent(track, step);
    track = result.track;
    verdicts.push(result.verdict);
  }
  return { verdicts, track };
}

describe("receive events", () => {
  it.each<{ name: string; steps: Step[]; verdicts: (ReceiveVerdict | "-")[]; othersSeen?: boolean }>([
    {
      name: "own receive from start to completion",
      steps: ["started", "file-names", "progress", "completed"],
      verdicts: ["ours", "ours", "ours", "ours"],
    },
    {
      name: "reports before our start come from another receive",
      steps: ["progress", "file-names", "completed", "started", "progress"],
      verdicts: ["ignore", "ignore", "ignore", "ours", "ours"],
      othersSeen: true,
    },
    {
      name: "a second start: another receive runs beside ours, whose completion is then undecided",
      steps: ["started", "started", "progress", "completed"],
      verdicts: ["ours", "ignore", "ours", "undecided"],
      othersSeen: true,
    },
    {
      name: "after its call answered nothing is ours",
      steps: ["started", "answered", "progress", "completed", "started"],
      verdicts: ["ours", "-", "ignore", "ignore", "ignore"],
    },
    {
      name: "an ended receive whose call is pending takes nothing, but still counts starts",
      steps: ["ended", "started", "progress", "completed"],
      verdicts: ["-", "ignore", "ignore", "ignore"],
    },
    {
      name: "answered before any event",
      steps: ["answered", "started"],
      verdicts: ["-", "ignore"],
    },
  ])("$name", ({ steps, verdicts, othersSeen = false }) => {
    const result = run(steps);
    expect(result.verdicts).toEqual(verdicts);
    expect(result.track?.othersSeen).toBe(othersSeen);
  });

  it("without a receive every event is ignored", () => {
    for (const kind of ["started", "progress", "file-names", "completed"] as const) {
      expect(attributeReceiveEvent(null, kind)).toEqual({ track: null, verdict: "ignore" });
    }
  });

  it("never changes the track it is given", () => {
    const track = newReceiveTrack();
    const copy = { ...track };
    attributeReceiveEvent(track, "started");
    attributeReceiveEvent(track, "progress");
    expect(track).toEqual(copy);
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
