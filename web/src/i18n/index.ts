import { createContext, useContext } from "react";
import { en, type MessageKey } from "./en";
import { ja } from "./ja";
import { es } from "./es";

export type Locale = "en" | "ja" | "es";
export type { MessageKey };

export const catalogs: Record<Locale, Record<MessageKey, string>> = { en, ja, es };

/** The `language` setting to a locale; BROWSER takes the first supported browser language. */
export function resolveLocale(setting: string | undefined, browserLanguages: readonly string[]): Locale {
  switch (setting) {
    case "EN":
      return "en";
    case "JA":
      return "ja";
    case "ES":
      return "es";
  }
  for (const tag of browserLanguages) {
    const primary = tag.toLowerCase().split("-")[0];
    if (primary === "en" || primary === "ja" || primary === "es") return primary;
  }
  return "en";
}

export function format(template: string, vars?: Record<string, string | number>): string {
  if (!vars) return template;
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

export type Translate = (key: MessageKey, vars?: Record<string, string | number>) => string;

export function translator(locale: Locale): Translate {
  const catalog = catalogs[locale];
  return (key, vars) => format(catalog[key] ?? en[key], vars);
}

export const I18nContext = createContext<{ locale: Locale; t: Translate }>({ locale: "en", t: translator("en") });
export const useT = () => useContext(I18nContext).t;

/**
 * The catalog key of a counted text in the locale's plural form: "{base}.one",
 * "{base}.other" and so on, as the locale's rules name the forms; a form the
 * catalogs lack falls back to "{base}.other".
 */
export function pluralKey(locale: Locale, base: string, count: number): MessageKey {
  const key = `${base}.${new Intl.PluralRules(locale).select(count)}`;
  return (key in en ? key : `${base}.other`) as MessageKey;
}

/** Counted texts: `plural("waiting.review", 3)` gives "3 steps wait for your review". */
export function usePlural() {
  const { locale, t } = useContext(I18nContext);
  return (base: string, count: number, vars?: Record<string, string | number>) => t(pluralKey(locale, base, count), { count, ...vars });
}
