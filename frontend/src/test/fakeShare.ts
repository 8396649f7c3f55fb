// The native side's one share, as the sending commands keep it, for tests that
// start and stop shares from several windows.
import { fake } from "./fakeBridge";

export interface FakeShare {
  /** The running share's ticket, or null. */
  running: string | null;
  /** The path each start was given, in order. */
  started: string[];
  /** Holds the next start_sharing until release() is called. */
  holdNextStart(): { release(): void };
  /** Another window (or the main window) started a share. */
  startElsewhere(ticket: string): void;
}

export function installFakeShare(): FakeShare {
  let counter = 0;
  let held: Promise<void> | null = null;
  const share: FakeShare = {
    running: null,
    started: [],
    holdNextStart() {
      let release = () => {};
      held = new Promise<void>((resolve) => (release = resolve));
      return { release: () => release() };
    },
    startElsewhere(ticket) {
      share.running = ticket;
    },
  };
  fake.handle("start_sharing", async (args) => {
    const wait = held;
    held = null;
    if (wait) await wait;
    if (share.running !== null) throw "Already sharing a file. Please stop current share first.";
    const path = String(args.path);
    share.started.push(path);
    share.running = `blob${++counter}-${path}`;
    return share.running;
  });
  fake.handle("stop_sharing", (args) => {
    if (args.ticket === undefined || args.ticket === share.running) share.running = null;
    return null;
  });
  fake.handle("get_sharing_status", () => share.running);
  fake.handle("bundle_files_for_transfer", (args) => `/tmp/.quillferry-bundle-${(args.paths as string[]).length}`);
  return share;
}
