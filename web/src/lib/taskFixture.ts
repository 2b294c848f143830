import type { Task } from "../api/types";

/** A task record for the logic tests: only what they look at differs from this one. */
export const task = (id: string, over: Partial<Task> = {}): Task => ({
  id,
  project_id: "p",
  title: id,
  description: null,
  status: "todo",
  parent_chat_id: null,
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
  ...over,
});
