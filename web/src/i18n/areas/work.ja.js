export const workJa = {};
