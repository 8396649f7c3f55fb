import { afterEach, describe, expect, it, vi } from "vitest";
import { AUDIO_IDLE_SUSPEND_MS, ERROR_TONE, installAudioUnlock, playErrorTone, playRingtone, resetAudioContext, RINGTONES } from "./sounds";

interface Played {
  frequency: number;
  start: number;
  stop: number;
}

/** Records the tones a player schedules. */
class FakeAudioContext {
  state: "running" | "suspended" = "suspended";
  currentTime = 10;
  destination = {};
  played: Played[] = [];
  resume = vi.fn(async () => {
    this.state = "running";
  });
  suspend = vi.fn(async () => {
    this.state = "suspended";
  });
  createOscillator() {
    const tone: Played = { frequency: 0, start: 0, stop: 0 };
    return {
      type: "",
      connect: () => {},
      frequency: { setValueAtTime: (f: number) => (tone.frequency = f) },
      start: (t: number) => {
        tone.start = t;
        this.played.push(tone);
      },
      stop: (t: number) => (tone.stop = t),
    };
  }
  createGain() {
    const ramp = () => {};
    return { connect: () => {}, gain: { setValueAtTime: ramp, linearRampToValueAtTime: ramp, exponentialRampToValueAtTime: ramp } };
  }
}

function install() {
  resetAudioContext();
  const contexts: FakeAudioContext[] = [];
  vi.stubGlobal(
    "AudioContext",
    vi.fn(function () {
      const ctx = new FakeAudioContext();
      contexts.push(ctx);
      return ctx;
    }),
  );
  return contexts;
}

afterEach(() => {
  vi.unstubAllGlobals();
  resetAudioContext();
});

const schedule = (ctx: FakeAudioContext) => ctx.played.map((t) => [t.frequency, +(t.start - 10).toFixed(3), +(t.stop - t.start).toFixed(3)]);

describe("players", () => {
  it.each([
    ["no name", undefined, RINGTONES.default],
    ["an unknown name", "fanfare", RINGTONES.default],
    ["bubble", "bubble", RINGTONES.bubble],
    ["echo", "echo", RINGTONES.echo],
  ])("%s plays its tones at their offsets", (_name, name, tones) => {
    const contexts = install();
    playRingtone(name);
    expect(schedule(contexts[0] as FakeAudioContext)).toEqual(tones.map((t) => [t.frequency, t.offset, t.duration]));
  });

  it("plays the error tone and shares one context, resuming it", () => {
    const contexts = install();
    playErrorTone();
    playRingtone("chime");
    expect(contexts).toHaveLength(1);
    expect(contexts[0]?.resume).toHaveBeenCalled();
    expect(schedule(contexts[0] as FakeAudioContext).slice(0, 2)).toEqual(ERROR_TONE.map((t) => [t.frequency, t.offset, t.duration]));
  });

  it("stays silent without audio", () => {
    vi.stubGlobal(
      "AudioContext",
      vi.fn(function () {
        throw new Error("no audio device");
      }),
    );
    expect(() => playRingtone()).not.toThrow();
  });
});

describe("an idle context", () => {
  it("is suspended once its sounds have ended, and resumed for the next", async () => {
    vi.useFakeTimers();
    try {
      const contexts = install();
      playRingtone("echo"); // ends 0.45 s after it starts
      await vi.advanceTimersByTimeAsync(0);
      const ctx = contexts[0] as FakeAudioContext;
      expect(ctx.state).toBe("running");
      await vi.advanceTimersByTimeAsync(450 + AUDIO_IDLE_SUSPEND_MS - 10);
      playErrorTone(); // a new sound puts the suspension off
      await vi.advanceTimersByTimeAsync(100);
      expect(ctx.suspend).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(350 + AUDIO_IDLE_SUSPEND_MS);
      expect(ctx.suspend).toHaveBeenCalledTimes(1);
      expect(ctx.state).toBe("suspended");
      playRingtone();
      expect(ctx.resume).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("installAudioUnlock", () => {
  it("creates the context on the first gesture only", () => {
    const contexts = install();
    installAudioUnlock();
    expect(contexts).toHaveLength(0);
    window.dispatchEvent(new KeyboardEvent("keydown"));
    window.dispatchEvent(new MouseEvent("click"));
    expect(contexts).toHaveLength(1);
    expect(contexts[0]?.resume).toHaveBeenCalledTimes(1);
  });
});
