import { startForegroundServiceInBackground, stopForegroundServiceInBackground } from "../lib/nativeUtils";
import { sendSystemNotification } from "../stores/notifications";
import { playErrorTone, playRingtone } from "../lib/sounds";
import { useHistoryStore, type NewTransferRecord } from "../stores/history";
import { useAppSettingStore } from "../stores/settings";

// The outside actions every flow asks for: timers, history records, sounds,
// notifications and log lines. A flow's reducer names them; its controller
// hands them here and performs its own native calls itself.

export type FlowEffect<Timer extends string, Fire> =
  /** Starts the named timer (ending one of that name first); it brings `fire` back. */
  | { type: "startTimer"; timer: Timer; ms: number; fire: Fire; repeat?: boolean }
  | { type: "stopTimer"; timer: Timer }
  | { type: "history"; record: NewTransferRecord }
  /** A system notification; its title is a translation key. */
  | { type: "notify"; titleKey: string; body: string }
  /** The tone of a completed or failed transfer, when the user wants transfer sounds. */
  | { type: "sound"; sound: "completed" | "failed" }
  | { type: "log"; level: "error" | "warn"; message: string; detail?: unknown }
  /** The foreground service that keeps a transfer running on platforms that have one. */
  | { type: "foreground"; on: boolean };

/** Named timers of one flow: at most one of each name runs. */
export class FlowTimers<Timer extends string, Fire> {
  private readonly running = new Map<Timer, { handle: ReturnType<typeof setTimeout>; repeat: boolean }>();

  constructor(private readonly fire: (fire: Fire) => void) {}

  start(timer: Timer, ms: number, fire: Fire, repeat = false): void {
    this.stop(timer);
    const handle = repeat
      ? setInterval(() => this.fire(fire), ms)
      : setTimeout(() => {
          this.running.delete(timer);
          this.fire(fire);
        }, ms);
    this.running.set(timer, { handle, repeat });
  }

  stop(timer: Timer): void {
    const running = this.running.get(timer);
    if (!running) return;
    if (running.repeat) clearInterval(running.handle);
    else clearTimeout(running.handle);
    this.running.delete(timer);
  }

  stopAll(): void {
    for (const timer of [...this.running.keys()]) this.stop(timer);
  }
}

export interface FlowEffectContext<Timer extends string, Fire> {
  timers: FlowTimers<Timer, Fire>;
  translate: (key: string) => string;
}

/** Performs one of the effects every flow shares. */
export function runFlowEffect<Timer extends string, Fire>(effect: FlowEffect<Timer, Fire>, context: FlowEffectContext<Timer, Fire>): void {
  switch (effect.type) {
    case "startTimer":
      context.timers.start(effect.timer, effect.ms, effect.fire, effect.repeat);
      break;
    case "stopTimer":
      context.timers.stop(effect.timer);
      break;
    case "history":
      useHistoryStore.getState().addRecord(effect.record);
      break;
    case "notify":
      void sendSystemNotification({ title: context.translate(effect.titleKey), body: effect.body });
      break;
    case "sound": {
      const settings = useAppSettingStore.getState();
      if (!settings.transferSounds) break;
      if (effect.sound === "completed") playRingtone(settings.ringtone);
      else playErrorTone();
      break;
    }
    case "foreground":
      if (effect.on) startForegroundServiceInBackground();
      else stopForegroundServiceInBackground();
      break;
    case "log":
      if (effect.level === "error") console.error(effect.message, effect.detail);
      else console.warn(effect.message, effect.detail);
      break;
  }
}
