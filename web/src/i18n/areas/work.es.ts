import type { workEn } from "./work.en";

export const workEs: Record<keyof typeof workEn, string> = {};
