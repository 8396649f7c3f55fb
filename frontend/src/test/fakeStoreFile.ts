import { fake } from "./fakeBridge";

/** In-memory store files behind the shell's store plugin commands. */
export function installFakeStoreFiles(files: Record<string, Record<string, unknown>> = {}) {
  const file = (path: unknown) => (files[String(path)] ??= {});
  fake.handle("plugin:store|load", ({ path, defaults }) => {
    const entries = file(path);
    for (const [key, value] of Object.entries((defaults as Record<string, unknown> | undefined) ?? {})) {
      if (!(key in entries)) entries[key] = value;
    }
    return null;
  });
  fake.handle("plugin:store|get", ({ path, key }) => {
    const entries = file(path);
    const exists = Object.hasOwn(entries, String(key));
    return { exists, value: exists ? entries[String(key)] : null };
  });
  fake.handle("plugin:store|set", ({ path, key, value }) => {
    file(path)[String(key)] = value;
    return null;
  });
  fake.handle("plugin:store|delete", ({ path, key }) => Reflect.deleteProperty(file(path), String(key)));
  fake.handle("plugin:store|save", () => null);
  return files;
}
