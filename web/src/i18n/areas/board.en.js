export const boardEn = {
    "spotlight.heading": "In all projects",
    "spotlight.none": "No task matches “{text}”.",
    "spotlight.searching": "Searching…",
    "spotlight.result": "{title} — {project}",
};
