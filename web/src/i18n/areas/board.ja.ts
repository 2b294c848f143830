import type { boardEn } from "./board.en";

export const boardJa: Record<keyof typeof boardEn, string> = {
  "spotlight.heading": "すべてのプロジェクト",
  "spotlight.none": "「{text}」に一致するタスクはありません。",
  "spotlight.searching": "検索中…",
  "spotlight.result": "{title} — {project}",
};
