export const taskEs = {};
