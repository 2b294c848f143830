export const boardEs = {
    "spotlight.heading": "En todos los proyectos",
    "spotlight.none": "Ninguna tarea coincide con «{text}».",
    "spotlight.searching": "Buscando…",
    "spotlight.result": "{title} — {project}",
};
