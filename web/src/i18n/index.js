import { createContext, useContext } from "react";
import { en } from "./en";
import { ja } from "./ja";
import { es } from "./es";
export const catalogs = { en, ja, es };
/** The `language` setting to a locale; BROWSER takes the first supported browser language. */
export function resolveLocale(setting, browserLanguages) {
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
        if (primary === "en" || primary === "ja" || primary === "es")
            return primary;
    }
    return "en";
}
export function format(template, vars) {
    if (!vars)
        return template;
    return template.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}
export function translator(locale) {
    const catalog = catalogs[locale];
    return (key, vars) => format(catalog[key] ?? en[key], vars);
}
export const I18nContext = createContext({ locale: "en", t: translator("en") });
export const useT = () => useContext(I18nContext).t;
