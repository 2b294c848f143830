export const taskEn = {};
