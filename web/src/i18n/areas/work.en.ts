export const workEn = {} as const;
