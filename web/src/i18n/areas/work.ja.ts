import type { workEn } from "./work.en";

export const workJa: Record<keyof typeof workEn, string> = {};
