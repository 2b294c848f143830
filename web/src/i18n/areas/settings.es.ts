import type { settingsEn } from "./settings.en";

export const settingsEs: Record<keyof typeof settingsEn, string> = {};
