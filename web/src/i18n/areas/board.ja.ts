import type { boardEn } from "./board.en";

export const boardJa: Record<keyof typeof boardEn, string> = {
  "spotlight.heading": "すべてのプロジェクト",
  "spotlight.latest": "すべてのプロジェクトで最近更新されたタスク",
  "spotlight.none": "「{text}」に一致するタスクはありません。",
  "spotlight.noTasks": "タスクはまだありません。",
  "spotlight.searching": "検索中…",
  "spotlight.result": "{title} — {project}",
  "card.menu": "「{title}」の操作",
  "card.moveTo": "{status} へ移動",
  "card.notStarted": "未開始",
  "board.moved": "「{title}」を {status} へ移動しました。",
  "board.moveFailed": "「{title}」を移動できませんでした: {error}",
  "board.moveHint": "カード上で Shift+← / Shift+→ で隣の列へ移動、↑ / ↓ で列内を移動します。ドラッグでも移動できます。",
};
