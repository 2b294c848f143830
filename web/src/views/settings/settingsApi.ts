export { EDITOR_KEYS as EDITOR_TYPES } from "../../lib/names";
export const SOUND_FILES = ["ANNOUNCEMENT", "BELLS", "CHIME", "DOORBELL", "DROP", "HARP", "PIANO", "TONE"] as const;
export const AUTO_ARCHIVE = ["hours96", "days7", "days30", "never"] as const;
export const THEMES = ["LIGHT", "DARK", "SYSTEM"] as const;
export const LANGUAGES = ["BROWSER", "EN", "JA", "ES"] as const;
