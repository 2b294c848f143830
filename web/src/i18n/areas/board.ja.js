export const boardJa = {
    "spotlight.heading": "すべてのプロジェクト",
    "spotlight.none": "「{text}」に一致するタスクはありません。",
    "spotlight.searching": "検索中…",
    "spotlight.result": "{title} — {project}",
};
