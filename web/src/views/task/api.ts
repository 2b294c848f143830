import { useQuery } from "@tanstack/react-query";
import { ApiError, get, qs } from "../../api";
import type { ExecutorProfileId, Task } from "../../types";

export interface Chat {
  id: string;
  task_id: string;
  main_chat_id: string | null;
  chat_role: "main" | "reviewer";
  container_ref: string | null;
  branch: string | null;
  base_branch: string;
  executor_profile_id: ExecutorProfileId | null;
  worktree_deleted: boolean;
  created_at: string;
  updated_at: string;
  initial_prompt?: string | null;
}

export type StepStatus = "Todo" | "InProgress" | "ActionRequired" | "Completed";

export interface PlanStep {
  name: string;
  description: string | null;
  chat_id: string | null;
  executor_profile_id: ExecutorProfileId | null;
  status: StepStatus;
  plan_line_start: number;
  plan_line_end: number;
}

export interface Plan {
  workflow_name: string;
  steps: PlanStep[];
  current_step_index: number | null;
}

export interface ContextFile {
  name: string;
  relative_path: string;
  size: number;
}

export interface FileContent {
  content: string;
  path: string;
  size: number;
  modified_at: string;
}

export const taskKeys = {
  task: (id: string) => ["task", id] as const,
  chats: (id: string) => ["task", id, "chats"] as const,
  plan: (id: string) => ["task", id, "plan"] as const,
  context: (id: string) => ["task", id, "context"] as const,
  files: (id: string, dir: string) => ["task", id, "files", dir] as const,
  folders: (id: string, worktree: string, dir: string) => ["task", id, "folders", worktree, dir] as const,
  file: (id: string, path: string) => ["task", id, "file", path] as const,
};

// A task that is not there will not appear by asking again.
export const taskQuery = (id: string) => ({
  queryKey: taskKeys.task(id),
  queryFn: () => get<Task>(`/api/tasks/${id}`),
  retry: (count: number, error: unknown) => !(error instanceof ApiError && error.status === 404) && count < 1,
});
export const useTask = (id: string) => useQuery(taskQuery(id));

/** The task's chats: the main chats the list gives, each followed by its reviewer sub-chats, which the list leaves out. */
export async function fetchTaskChats(taskId: string): Promise<Chat[]> {
  const mains = await get<Chat[]>(`/api/chats${qs({ task_id: taskId })}`);
  const subs = await Promise.all(mains.map((m) => get<Chat[]>(`/api/chats/${m.id}/subchats`)));
  return mains.flatMap((m, i) => [m, ...subs[i]!]);
}

export const useChats = (taskId: string) => useQuery({ queryKey: taskKeys.chats(taskId), queryFn: () => fetchTaskChats(taskId) });

export const usePlan = (taskId: string) =>
  useQuery({ queryKey: taskKeys.plan(taskId), queryFn: () => get<Plan | null>(`/api/tasks/${taskId}/plan`), retry: false });

export const useContextFiles = (taskId: string) =>
  useQuery({ queryKey: taskKeys.context(taskId), queryFn: () => get<ContextFile[]>(`/api/tasks/${taskId}/context-files`), retry: false });

/** A path's segments, each escaped for the URL; the slashes between them stay. */
export const filePath = (path: string) => path.split("/").filter(Boolean).map(encodeURIComponent).join("/");

