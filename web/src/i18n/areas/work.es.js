export const workEs = {};
