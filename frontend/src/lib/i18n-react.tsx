import { createContext, useContext, useMemo, type ReactNode } from "react";
import { withNamespace, type I18n, type TFunction } from "./i18n";

interface TranslationContextValue {
  t: TFunction;
  i18n: I18n | null;
}

const identity: TFunction = (key) => key;
const TranslationContext = createContext<TranslationContextValue>({ t: identity, i18n: null });

export function TranslationProvider({ i18n, children }: { i18n: I18n; children: ReactNode }) {
  const value = useMemo(() => ({ t: i18n.t, i18n }), [i18n]);
  return <TranslationContext.Provider value={value}>{children}</TranslationContext.Provider>;
}

/** The lookup of the provider; with a namespace, bare keys are looked up in it. */
export function useTranslation(namespace?: string): TranslationContextValue {
  const { t, i18n } = useContext(TranslationContext);
  return useMemo(() => ({ t: withNamespace(t, namespace), i18n }), [t, i18n, namespace]);
}
