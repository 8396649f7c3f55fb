import { invokeCommand } from "../bridge";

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
