import type { boardEn } from "./board.en";

export const boardEs: Record<keyof typeof boardEn, string> = {
  "spotlight.heading": "En todos los proyectos",
  "spotlight.none": "Ninguna tarea coincide con «{text}».",
  "spotlight.searching": "Buscando…",
  "spotlight.result": "{title} — {project}",
};
