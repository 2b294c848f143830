import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { Link, Route, Switch, useLocation } from "wouter";
import { I18nContext, resolveLocale, translator, useT } from "./i18n";
import { useInfo } from "./lib/queries";
import { useLinkState } from "./live/connection";
import { useServerEvents } from "./live/useServerEvents";
import { FirstRun } from "./views/FirstRun";
import { ProjectsPage } from "./views/ProjectsPage";
import { BoardPage } from "./views/BoardPage";
import { ErrorBanner } from "./views/common";
const SettingsPage = lazy(() => import("./views/SettingsPage"));
const TaskPage = lazy(() => import("./views/task/TaskPage"));
function useSystemDark() {
    const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    const [dark, setDark] = useState(query?.matches ?? false);
    useEffect(() => {
        if (!query)
            return;
        const listener = (e) => setDark(e.matches);
        query.addEventListener("change", listener);
        return () => query.removeEventListener("change", listener);
    }, [query]);
    return dark;
}
export function themeOf(setting, systemDark) {
    if (setting === "DARK")
        return "dark";
    if (setting === "LIGHT")
        return "light";
    return systemDark ? "dark" : "light";
}
function LinkIndicator() {
    const t = useT();
    const state = useLinkState();
    return (_jsxs("span", { className: `link link-${state}`, role: "status", "aria-live": "polite", "data-testid": "link-state", children: [_jsx("span", { className: "dot", "aria-hidden": "true" }), t(`link.${state}`)] }));
}
function Shell() {
    const t = useT();
    const [location] = useLocation();
    const boardMatch = /^\/projects\/([^/]+)/.exec(location);
    const current = (path) => (location === path ? "page" : undefined);
    return (_jsxs(_Fragment, { children: [_jsx("a", { className: "skip", href: "#main", children: t("nav.skip") }), _jsxs("header", { className: "topbar", children: [_jsx("span", { className: "brand", children: t("app.name") }), _jsxs("nav", { "aria-label": t("app.name"), children: [_jsx(Link, { href: "/", "aria-current": current("/"), children: t("nav.projects") }), boardMatch && (_jsx(Link, { href: location, "aria-current": "page", children: t("nav.board") })), _jsx(Link, { href: "/settings", "aria-current": current("/settings"), children: t("nav.settings") })] }), _jsx(LinkIndicator, {})] }), _jsx("main", { id: "main", tabIndex: -1, children: _jsxs(Switch, { children: [_jsx(Route, { path: "/", component: ProjectsPage }), _jsx(Route, { path: "/projects/:id", children: (params) => _jsx(BoardPage, { projectId: params.id }) }), _jsx(Route, { path: "/tasks/:id", nest: true, children: (params) => (_jsx(Suspense, { fallback: _jsx("p", { children: t("common.loading") }), children: _jsx(TaskPage, { taskId: params.id }) })) }), _jsx(Route, { path: "/settings", children: _jsx(Suspense, { fallback: _jsx("p", { children: t("common.loading") }), children: _jsx(SettingsPage, {}) }) }), _jsx(Route, { children: _jsx(ProjectsPage, {}) })] }) })] }));
}
export function App() {
    const info = useInfo();
    const systemDark = useSystemDark();
    const config = info.data?.config;
    useServerEvents();
    const locale = resolveLocale(config?.language, typeof navigator === "undefined" ? [] : navigator.languages ?? []);
    const i18n = useMemo(() => ({ locale, t: translator(locale) }), [locale]);
    const theme = themeOf(config?.theme, systemDark);
    useEffect(() => {
        document.documentElement.dataset.theme = theme;
        document.documentElement.lang = locale;
    }, [theme, locale]);
    return (_jsxs(I18nContext.Provider, { value: i18n, children: [info.error ? _jsx(ErrorBanner, { error: info.error }) : null, config && info.data && _jsx(FirstRun, { info: info.data }), _jsx(Shell, {})] }));
}
