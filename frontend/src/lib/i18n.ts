// The interface's translation layer: one table per language and namespace,
// looked up by "namespace:dotted.path" with English as the fallback.

export interface TranslationTable {
  [key: string]: string | TranslationTable;
}

/** resources[language][namespace] is a table. */
export type Resources = Record<string, Record<string, TranslationTable>>;

export type TranslationParams = Record<string, string | number | boolean>;
export type TFunction = (key: string, params?: TranslationParams) => string;

export interface I18n {
  language: string;
  readonly fallbackLng: "en";
  readonly resources: Resources;
  readonly namespaces: string[];
  readonly defaultNS: "common";
  changeLanguage(language: string): void;
  t: TFunction;
}

export const LANGUAGE_STORAGE_KEY = "quillferry-language";
const PLACEHOLDER = /\{\{(\w+)\}\}/g;

function walk(table: TranslationTable | undefined, path: string): string | undefined {
  let node: string | TranslationTable | undefined = table;
  for (const part of path.split(".")) {
    if (node === undefined || typeof node === "string" || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

function interpolate(text: string, params: TranslationParams | undefined): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => (Object.hasOwn(params, name) ? String(params[name]) : whole));
}

/** Builds resources from documents named ".../<language>/<namespace>.json". */
export function resourcesFromModules(modules: Record<string, unknown>): Resources {
  const resources: Resources = {};
  for (const [path, module] of Object.entries(modules)) {
    const match = /([^/]+)\/([^/]+)\.json$/.exec(path);
    if (!match) continue;
    const [, language, namespace] = match as unknown as [string, string, string];
    const table = (module as { default?: unknown }).default ?? module;
    if (table && typeof table === "object") (resources[language] ??= {})[namespace] = table as TranslationTable;
  }
  return resources;
}

export function storedLanguage(): string {
  try {
    return localStorage.getItem(LANGUAGE_STORAGE_KEY) || "en";
  } catch {
    return "en";
  }
}

export function createI18n(resources: Resources, language: string): I18n {
  const namespaces = [...new Set(Object.values(resources).flatMap((byNs) => Object.keys(byNs)))];
  const i18n: I18n = {
    language,
    fallbackLng: "en",
    resources,
    namespaces,
    defaultNS: "common",
    changeLanguage(code: string) {
      i18n.language = code;
      try {
        localStorage.setItem(LANGUAGE_STORAGE_KEY, code);
      } catch {
        // The choice still holds for this window.
      }
    },
    t(key, params) {
      const colon = key.indexOf(":");
      const namespace = colon >= 0 ? key.slice(0, colon) : i18n.defaultNS;
      const path = colon >= 0 ? key.slice(colon + 1) : key;
      let text = walk(resources[i18n.language]?.[namespace], path);
      if (text === undefined && i18n.language !== i18n.fallbackLng) {
        text = walk(resources[i18n.fallbackLng]?.[namespace], path);
      }
      return text === undefined ? key : interpolate(text, params);
    },
  };
  return i18n;
}

/** Prefixes keys that name no namespace with the given one. */
export function withNamespace(t: TFunction, namespace?: string): TFunction {
  if (!namespace) return t;
  return (key, params) => t(key.includes(":") ? key : `${namespace}:${key}`, params);
}
