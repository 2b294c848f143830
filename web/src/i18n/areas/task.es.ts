import type { taskEn } from "./task.en";

export const taskEs: Record<keyof typeof taskEn, string> = {};
