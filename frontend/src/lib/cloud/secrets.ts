import { errorText, invokeCommand } from "../bridge";

// Secrets of the cloud features live in the system's protected per-user storage,
// reached through native commands. Each has a fixed name; the native side knows
// no others. When no protected storage answers, the caller keeps the secret for
// the running session only, and never writes it anywhere in the clear.

export type SecretName = "account_token" | "hint_private_key";

/** The stored secret, or null when none is stored. Rejects when the storage cannot be reached. */
export function readSecret(name: SecretName): Promise<string | null> {
  return invokeCommand<string | null>("get_secret", { name });
}

export async function writeSecret(name: SecretName, value: string): Promise<void> {
  await invokeCommand("set_secret", { name, value });
}

export async function deleteSecret(name: SecretName): Promise<void> {
  await invokeCommand("delete_secret", { name });
}

/**
 * Whether a failure says the storage is there but locked (its unlock prompt
 * was dismissed, or nobody answered it): worth asking again later, unlike a
 * system that has no protected storage at all.
 */
export function isLockedStorage(error: unknown): boolean {
  const text = errorText(error);
  return text.includes("the keyring is locked") || text.includes("the keyring did not answer");
}

/**
 * How long a read of protected storage is waited for before the caller goes on
 * without it. A locked keyring answers a read only once the user has unlocked
 * it, which may be never: its prompt can sit unanswered, or not show at all at
 * autostart.
 */
export const SECRET_WAIT_MS = 10_000;

export type Waited<T> = { done: true; value: T } | { done: false };

/** What `promise` gives, or `{ done: false }` once `ms` have passed first; a rejection passes through. */
export function waitAtMost<T>(promise: Promise<T>, ms: number): Promise<Waited<T>> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve({ done: false }), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve({ done: true, value });
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
