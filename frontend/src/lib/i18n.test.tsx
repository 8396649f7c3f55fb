import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createI18n, LANGUAGE_STORAGE_KEY, resourcesFromModules, storedLanguage, type Resources } from "./i18n";
import { TranslationProvider, useTranslation } from "./i18n-react";

const resources: Resources = {
  en: {
    common: {
      cancel: "Cancel",
      errors: { copyFailed: "Copy Failed" },
      updater: { newVersionAvailable: "Version {{version}} is ready to install." },
      greeting: "{{who}} sent {{count}} files to {{who}}; {{ other }} {{unknown}}",
    },
  },
  de: { common: { errors: { copyFailed: "Kopieren fehlgeschlagen" } } },
};

describe("t", () => {
  it.each([
    ["en", "common:errors.copyFailed", undefined, "Copy Failed"],
    ["de", "common:errors.copyFailed", undefined, "Kopieren fehlgeschlagen"],
    ["de", "common:cancel", undefined, "Cancel"],
    ["de", "errors.copyFailed", undefined, "Kopieren fehlgeschlagen"],
    ["xx", "common:cancel", undefined, "Cancel"],
    ["en", "common:missing.key", undefined, "common:missing.key"],
    ["en", "other:cancel", undefined, "other:cancel"],
    ["en", "errors", undefined, "errors"],
    ["en", "errors.copyFailed.deeper", undefined, "errors.copyFailed.deeper"],
    ["en", "updater.newVersionAvailable", { version: "1.2.0" }, "Version 1.2.0 is ready to install."],
    ["en", "updater.newVersionAvailable", undefined, "Version {{version}} is ready to install."],
    ["en", "greeting", { who: "Ana", count: 3 }, "Ana sent 3 files to Ana; {{ other }} {{unknown}}"],
    ["en", "toString", undefined, "toString"],
  ])("[%s] %s", (language, key, params, expected) => {
    expect(createI18n(resources, language).t(key, params)).toBe(expected);
  });

  it("stores a language change and reads it back", () => {
    const i18n = createI18n(resources, storedLanguage());
    expect(i18n.language).toBe("en");
    i18n.changeLanguage("de");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("de");
    expect(i18n.t("errors.copyFailed")).toBe("Kopieren fehlgeschlagen");
    expect(storedLanguage()).toBe("de");
  });
});

describe("resourcesFromModules", () => {
  it("files tables by language and namespace, and lists namespaces once", () => {
    const built = resourcesFromModules({
      "../translations/en/common.json": { default: { ok: "OK" } },
      "../translations/pt-BR/common.json": { default: { ok: "OK!" } },
      "../translations/notes.txt": { default: {} },
    });
    expect(built).toEqual({ en: { common: { ok: "OK" } }, "pt-BR": { common: { ok: "OK!" } } });
    expect(createI18n(built, "pt-BR").namespaces).toEqual(["common"]);
    expect(createI18n(resourcesFromModules({}), "en").t("common:ok")).toBe("common:ok");
  });
});

function Probe({ ns, k }: { ns?: string; k: string }) {
  const { t } = useTranslation(ns);
  return <span>{t(k)}</span>;
}

describe("useTranslation", () => {
  it("prefixes bare keys with its namespace and passes namespaced keys through", () => {
    const i18n = createI18n(resources, "en");
    render(
      <TranslationProvider i18n={i18n}>
        <Probe ns="common" k="cancel" />
        <Probe ns="common" k="missing" />
        <Probe ns="other" k="common:errors.copyFailed" />
      </TranslationProvider>,
    );
    expect(screen.getByText("Cancel")).toBeTruthy();
    expect(screen.getByText("common:missing")).toBeTruthy();
    expect(screen.getByText("Copy Failed")).toBeTruthy();
  });

  it("returns keys unchanged outside the provider", () => {
    render(<Probe k="common:cancel" />);
    expect(screen.getByText("common:cancel")).toBeTruthy();
  });
});
