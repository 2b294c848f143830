import type { taskEn } from "./task.en";

export const taskJa: Record<keyof typeof taskEn, string> = {};
