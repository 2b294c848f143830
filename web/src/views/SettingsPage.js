import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { put } from "../api";
import { useT } from "../i18n";
import { keys, useInfo } from "../lib/queries";
import { ErrorBanner } from "./common";
const THEMES = ["LIGHT", "DARK", "SYSTEM"];
const LANGUAGES = ["BROWSER", "EN", "JA", "ES"];
export default function SettingsPage() {
    const t = useT();
    const client = useQueryClient();
    const info = useInfo();
    const save = useMutation({
        mutationFn: (next) => put("/api/config", next),
        onSuccess: (saved) => client.setQueryData(keys.info, (old) => (old ? { ...old, config: saved } : old)),
    });
    const config = info.data?.config;
    if (!config)
        return _jsx(ErrorBanner, { error: info.error });
    return (_jsxs("section", { className: "page", children: [_jsx("h1", { children: t("settings.title") }), _jsx(ErrorBanner, { error: save.error }), _jsxs("div", { className: "settings", children: [_jsxs("label", { children: [t("settings.theme"), _jsx("select", { value: config.theme, onChange: (e) => save.mutate({ ...config, theme: e.target.value }), children: THEMES.map((v) => (_jsx("option", { value: v, children: t(`theme.${v}`) }, v))) })] }), _jsxs("label", { children: [t("settings.language"), _jsx("select", { value: config.language ?? "BROWSER", onChange: (e) => save.mutate({ ...config, language: e.target.value }), children: LANGUAGES.map((v) => (_jsx("option", { value: v, children: t(`language.${v}`) }, v))) })] }), save.isSuccess && _jsx("p", { role: "status", children: t("settings.saved") })] })] }));
}
