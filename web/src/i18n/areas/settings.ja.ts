import type { settingsEn } from "./settings.en";

export const settingsJa: Record<keyof typeof settingsEn, string> = {};
