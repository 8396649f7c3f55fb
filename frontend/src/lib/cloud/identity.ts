import { readSetting, writeSetting } from "../settingsFile";

// The device id: a random UUID made once per installation, the address of its
// inbox and its sender identity. Kept in the settings file under "device_id".

export const DEVICE_ID_KEY = "device_id";

let pending: Promise<string> | null = null;

async function readOrCreate(): Promise<string> {
  const stored = await readSetting<unknown>(DEVICE_ID_KEY);
  if (typeof stored === "string" && stored !== "") return stored;
  const id = crypto.randomUUID();
  await writeSetting(DEVICE_ID_KEY, id);
  return id;
}

/**
 * This installation's device id. Concurrent first calls share one creation; a
 * failure to read or save the settings file rejects, and the next call tries again.
 */
export function getDeviceId(): Promise<string> {
  if (!pending) {
    pending = readOrCreate();
    pending.catch(() => {
      pending = null;
    });
  }
  return pending;
}

/** Forgets the id of this window; for tests. */
export function forgetDeviceId(): void {
  pending = null;
}
