import type { boardEn } from "./board.en";

export const boardEs: Record<keyof typeof boardEn, string> = {
  "spotlight.heading": "En todos los proyectos",
  "spotlight.latest": "Actualizadas hace poco en todos los proyectos",
  "spotlight.none": "Ninguna tarea coincide con «{text}».",
  "spotlight.noTasks": "Todavía no hay tareas.",
  "spotlight.searching": "Buscando…",
  "spotlight.result": "{title} — {project}",
  "card.menu": "Acciones de «{title}»",
  "card.moveTo": "Mover a {status}",
  "card.notStarted": "Sin iniciar",
  "board.moved": "«{title}» movida a {status}.",
  "board.moveFailed": "No se pudo mover «{title}»: {error}",
  "board.moveHint": "En una tarjeta, Mayús+← y Mayús+→ la mueven a la columna de al lado, ↑ y ↓ recorren su columna; también puedes arrastrarla.",
};
