export const taskJa = {};
