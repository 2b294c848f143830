import { useMutation, useQueryClient } from "@tanstack/react-query";
import { put } from "../../api";
import { keys } from "../../lib/queries";
import type { Config, UserSystemInfo } from "../../types";

/** Saves the whole record; the answer (secrets as placeholders) becomes the page's copy. */
export function useSaveConfig() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (next: Config) => put<Config>("/api/config", next),
    onSuccess: (saved) => client.setQueryData<UserSystemInfo>(keys.info, (old) => (old ? { ...old, config: saved } : old)),
  });
}

export const settingsKeys = {
  profiles: ["settings", "profiles"] as const,
  mcp: (agent: string) => ["settings", "mcp", agent] as const,
  workflows: (scope: string) => ["settings", "workflows", scope] as const,
  workflow: (id: string) => ["settings", "workflow", id] as const,
  templates: (scope: string) => ["settings", "templates", scope] as const,
  repositories: ["settings", "github", "repositories"] as const,
};

export { EDITOR_KEYS as EDITOR_TYPES } from "../../lib/names";
export const SOUND_FILES = ["ANNOUNCEMENT", "BELLS", "CHIME", "DOORBELL", "DROP", "HARP", "PIANO", "TONE"] as const;
export const AUTO_ARCHIVE = ["hours96", "days7", "days30", "never"] as const;
export const THEMES = ["LIGHT", "DARK", "SYSTEM"] as const;
export const LANGUAGES = ["BROWSER", "EN", "JA", "ES"] as const;

