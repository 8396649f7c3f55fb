import { createI18n, resourcesFromModules, storedLanguage, type I18n } from "./i18n";

// The tables are gathered at build time; a missing or partial set of languages
// simply falls back to English, or to the keys themselves.
const modules = import.meta.glob("../translations/*/*.json", { eager: true });

export const i18n: I18n = createI18n(resourcesFromModules(modules), storedLanguage());
