import { useMutation, useQueryClient } from "@tanstack/react-query";
import { put } from "../api";
import { useT } from "../i18n";
import { keys, useInfo } from "../lib/queries";
import type { Config, UserSystemInfo } from "../types";
import { ErrorBanner } from "./common";

const THEMES = ["LIGHT", "DARK", "SYSTEM"] as const;
const LANGUAGES = ["BROWSER", "EN", "JA", "ES"] as const;

export default function SettingsPage() {
  const t = useT();
  const client = useQueryClient();
  const info = useInfo();
  const save = useMutation({
    mutationFn: (next: Config) => put<Config>("/api/config", next),
    onSuccess: (saved) => client.setQueryData<UserSystemInfo>(keys.info, (old) => (old ? { ...old, config: saved } : old)),
  });
  const config = info.data?.config;
  if (!config) return <ErrorBanner error={info.error} />;
  return (
    <section className="page">
      <h1>{t("settings.title")}</h1>
      <ErrorBanner error={save.error} />
      <div className="settings">
        <label>
          {t("settings.theme")}
          <select value={config.theme} onChange={(e) => save.mutate({ ...config, theme: e.target.value as Config["theme"] })}>
            {THEMES.map((v) => (
              <option key={v} value={v}>
                {t(`theme.${v}`)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("settings.language")}
          <select
            value={config.language ?? "BROWSER"}
            onChange={(e) => save.mutate({ ...config, language: e.target.value as NonNullable<Config["language"]> })}
          >
            {LANGUAGES.map((v) => (
              <option key={v} value={v}>
                {t(`language.${v}`)}
              </option>
            ))}
          </select>
        </label>
        {save.isSuccess && <p role="status">{t("settings.saved")}</p>}
      </div>
    </section>
  );
}
