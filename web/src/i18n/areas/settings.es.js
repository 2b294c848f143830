export const settingsEs = {};
