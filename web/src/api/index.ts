// The page's one way to the server: typed calls (`endpoints`), the records
// (`types`), one query key per resource (`keys`) and the shared queries.
export { ApiError, readEnvelope } from "./client";
export * from "./endpoints";
export { keys } from "./keys";
export * from "./queries";
export type * from "./types";
