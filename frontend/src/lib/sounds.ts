// Short synthesised sounds: every sound is a few sine tones. Whether a sound is
// wanted is the caller's decision.

export interface Tone {
  frequency: number;
  /** Seconds. */
  duration: number;
  /** Seconds after the call. */
  offset: number;
  gain: number;
}

const tone = (frequency: number, duration: number, offset: number, gain = 1): Tone => ({ frequency, duration, offset, gain });

export const RINGTONES = {
  default: [tone(523.25, 0.15, 0), tone(659.25, 0.2, 0.13)],
  chime: [tone(783.99, 0.1, 0), tone(1046.5, 0.3, 0.15)],
  bubble: [tone(523.25, 0.05, 0), tone(587.33, 0.05, 0.05), tone(659.25, 0.05, 0.1), tone(698.46, 0.15, 0.15)],
  digital: [tone(1046.5, 0.08, 0), tone(1046.5, 0.15, 0.15)],
  echo: [tone(880, 0.2, 0), tone(880, 0.2, 0.25, 0.4)],
} satisfies Record<string, Tone[]>;

export type RingtoneName = keyof typeof RINGTONES;

export const ERROR_TONE: Tone[] = [tone(440, 0.15, 0), tone(330, 0.2, 0.13)];

let context: AudioContext | null = null;
let idleTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * A running context keeps an audio thread rendering silence, which costs the
 * window CPU time for as long as it lives (a download competes with it): the
 * context is suspended this long after its last sound has ended, and resumed
 * for the next one.
 */
export const AUDIO_IDLE_SUSPEND_MS = 1000;

function suspendWhenIdle(ctx: AudioContext, soundSeconds: number): void {
  if (idleTimer !== null) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    idleTimer = null;
    if (ctx.state === "running") ctx.suspend().catch(() => {});
  }, soundSeconds * 1000 + AUDIO_IDLE_SUSPEND_MS);
}

/** The window's one audio context, resumed if it was suspended; null without audio. */
export function getAudioContext(): AudioContext | null {
  try {
    context ??= new AudioContext();
  } catch {
    return null;
  }
  if (context.state === "suspended") context.resume().catch(() => {});
  return context;
}

export function playTone(ctx: AudioContext, frequency: number, duration: number, peakGain: number, startTime: number): void {
  const oscillator = ctx.createOscillator();
  const gain = ctx.createGain();
  oscillator.type = "sine";
  oscillator.connect(gain);
  gain.connect(ctx.destination);
  oscillator.frequency.setValueAtTime(frequency, startTime);
  gain.gain.setValueAtTime(0, startTime);
  gain.gain.linearRampToValueAtTime(peakGain, startTime + 0.01);
  gain.gain.exponentialRampToValueAtTime(0.001, startTime + duration);
  oscillator.start(startTime);
  oscillator.stop(startTime + duration);
}

function playTones(tones: Tone[]): void {
  const ctx = getAudioContext();
  if (!ctx) return;
  const t0 = ctx.currentTime;
  for (const t of tones) playTone(ctx, t.frequency, t.duration, t.gain, t0 + t.offset);
  suspendWhenIdle(ctx, Math.max(0, ...tones.map((t) => t.offset + t.duration)));
}

/** Plays a ringtone by name; an unknown name plays "default". */
export function playRingtone(name: string = "default"): void {
  playTones(Object.hasOwn(RINGTONES, name) ? RINGTONES[name as RingtoneName] : RINGTONES.default);
}

export function playErrorTone(): void {
  playTones(ERROR_TONE);
}

/**
 * The webview may hold audio until a user gesture: the first click, key press or
 * touch creates or resumes the context, so later sounds play without one.
 */
export function installAudioUnlock(target: Window = window): void {
  const events = ["click", "keydown", "touchstart"] as const;
  const unlock = () => {
    // Started by the gesture, the context may be resumed later without one.
    const ctx = getAudioContext();
    if (ctx) suspendWhenIdle(ctx, 0);
    for (const name of events) target.removeEventListener(name, unlock);
  };
  for (const name of events) target.addEventListener(name, unlock, { once: true });
}

/** Forgets the shared context; for tests. */
export function resetAudioContext(): void {
  if (idleTimer !== null) clearTimeout(idleTimer);
  idleTimer = null;
  context = null;
}
