import { lazy, Suspense, type ComponentType } from "react";
import { Link, useLocation } from "wouter";
import { useT, type MessageKey } from "../i18n";

// Each section is a chunk of its own: the profile editor alone brings CodeMirror.
const SECTIONS: readonly { path: string; label: MessageKey; view: ComponentType }[] = [
  { path: "/", label: "settings.section.general", view: lazy(() => import("./settings/GeneralSettings")) },
  { path: "/profiles", label: "settings.section.profiles", view: lazy(() => import("./settings/ProfilesSettings")) },
  { path: "/mcp", label: "settings.section.mcp", view: lazy(() => import("./settings/McpSettings")) },
  { path: "/workflows", label: "settings.section.workflows", view: lazy(() => import("./settings/WorkflowSettings")) },
  { path: "/github", label: "settings.section.accounts", view: lazy(() => import("./settings/AccountSettings")) },
  { path: "/agents", label: "settings.section.agents", view: lazy(() => import("./settings/AgentSetup")) },
  { path: "/feedback", label: "settings.section.feedback", view: lazy(() => import("./settings/FeedbackForm")) },
];

export default function SettingsPage() {
  const t = useT();
  const [location] = useLocation();
  const section = SECTIONS.find((s) => s.path === location) ?? SECTIONS[0]!;
  const View = section.view;
  return (
    <section className="page settings-page">
      <h1>{t("settings.title")}</h1>
      <nav className="settings-nav" aria-label={t("settings.sections")}>
        {SECTIONS.map((s) => (
          <Link key={s.path} href={s.path} aria-current={s === section ? "page" : undefined}>
            {t(s.label)}
          </Link>
        ))}
      </nav>
      <Suspense fallback={<p>{t("common.loading")}</p>}>
        <View />
      </Suspense>
    </section>
  );
}
