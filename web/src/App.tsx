import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { Link, Route, Switch, useLocation } from "wouter";
import { I18nContext, resolveLocale, translator, useT } from "./i18n";
import { useQuery } from "@tanstack/react-query";
import { taskQuery, useInfo, useProjects } from "./api";
import { useLinkState } from "./live/connection";
import { useServerEvents } from "./live/useServerEvents";
import { firstRunStep } from "./lib/firstRun";
import { BoardPage } from "./views/BoardPage";
import { ErrorBanner } from "./views/common";
import { PendingApprovals } from "./views/task/PendingApprovals";
import type { Config } from "./api/types";
import { useCloudSession } from "./lib/useCloudSession";

// The board is what most visits open first: what it does not show loads when asked for.
const FirstRun = lazy(() => import("./views/FirstRun"));
const ProjectsPage = lazy(() => import("./views/ProjectsPage"));
const SettingsPage = lazy(() => import("./views/SettingsPage"));
const TaskPage = lazy(() => import("./views/task/TaskPage"));
const ReleaseNotes = lazy(() => import("./views/settings/ReleaseNotes"));

function useSystemDark(): boolean {
  const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const [dark, setDark] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const listener = (e: MediaQueryListEvent) => setDark(e.matches);
    query.addEventListener("change", listener);
    return () => query.removeEventListener("change", listener);
  }, [query]);
  return dark;
}

export function themeOf(setting: Config["theme"] | undefined, systemDark: boolean): "light" | "dark" {
  if (setting === "DARK") return "dark";
  if (setting === "LIGHT") return "light";
  return systemDark ? "dark" : "light";
}

function LinkIndicator() {
  const t = useT();
  const state = useLinkState();
  return (
    <span className={`link link-${state}`} role="status" aria-live="polite" data-testid="link-state">
      <span className="dot" aria-hidden="true" />
      {t(`link.${state}`)}
    </span>
  );
}

/** The page's title: what the route shows, then the application's name. */
function usePageTitle(location: string, taskTitle: string | undefined, projectName: string | undefined) {
  const t = useT();
  let what: string;
  if (location.startsWith("/tasks/")) what = taskTitle ?? t("nav.task");
  else if (location.startsWith("/projects/")) what = projectName ? t("title.board", { project: projectName }) : t("nav.board");
  else if (location.startsWith("/settings")) what = t("nav.settings");
  else what = t("nav.projects");
  const title = `${what} · ${t("app.name")}`;
  useEffect(() => {
    document.title = title;
  }, [title]);
}

function Shell() {
  const t = useT();
  const [location] = useLocation();
  const boardMatch = /^\/projects\/([^/]+)/.exec(location);
  const taskMatch = /^\/tasks\/([^/]+)/.exec(location);
  // On a task page the way back to its board needs the task's project.
  const task = useQuery({ ...taskQuery(taskMatch?.[1] ?? ""), enabled: !!taskMatch });
  const projects = useProjects();
  const boardProject = boardMatch?.[1] ?? (taskMatch ? task.data?.project_id : undefined);
  const projectName = projects.data?.find((p) => p.id === boardProject)?.name;
  usePageTitle(location, taskMatch ? task.data?.title : undefined, projectName);
  useCloudSession();
  const current = (path: string) => (location === path ? "page" : undefined);
  return (
    <>
      <a className="skip" href="#main">
        {t("nav.skip")}
      </a>
      <header className="topbar">
        <span className="brand">{t("app.name")}</span>
        <nav aria-label={t("app.name")}>
          <Link href="/" aria-current={current("/")}>
            {t("nav.projects")}
          </Link>
          {boardProject && (
            <Link href={`/projects/${boardProject}`} aria-current={boardMatch ? "page" : undefined} data-testid="nav-board">
              {t("nav.board")}
            </Link>
          )}
          <Link href="/settings" aria-current={location === "/settings" || location.startsWith("/settings/") ? "page" : undefined}>
            {t("nav.settings")}
          </Link>
        </nav>
        <PendingApprovals />
        <LinkIndicator />
      </header>
      <main id="main" tabIndex={-1}>
        <Switch>
          <Route path="/">
            <Suspense fallback={<p>{t("common.loading")}</p>}>
              <ProjectsPage />
            </Suspense>
          </Route>
          <Route path="/projects/:id">{(params) => <BoardPage projectId={params.id} />}</Route>
          <Route path="/tasks/:id" nest>
            {(params) => (
              <Suspense fallback={<p>{t("common.loading")}</p>}>
                <TaskPage taskId={params.id} />
              </Suspense>
            )}
          </Route>
          <Route path="/settings" nest>
            <Suspense fallback={<p>{t("common.loading")}</p>}>
              <SettingsPage />
            </Suspense>
          </Route>
          <Route>
            <Suspense fallback={<p>{t("common.loading")}</p>}>
              <ProjectsPage />
            </Suspense>
          </Route>
        </Switch>
      </main>
    </>
  );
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
  return (
    <I18nContext.Provider value={i18n}>
      {info.error ? <ErrorBanner error={info.error} /> : null}
      {config && info.data && firstRunStep(config) && (
        <Suspense fallback={null}>
          <FirstRun info={info.data} />
        </Suspense>
      )}
      {config?.show_release_notes === true && !firstRunStep(config) && (
        <Suspense fallback={null}>
          <ReleaseNotes config={config} />
        </Suspense>
      )}
      <Shell />
    </I18nContext.Provider>
  );
}
