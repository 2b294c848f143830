import { useMutation, useQueries, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { ApiError } from "./client";
import { chats, projects, system, tasks, templates, workflows, auth } from "./endpoints";
import { keys } from "./keys";
import type { Chat, UserSystemInfo } from "./types";

// The queries more than one view reads, each under its one key with its one
// fetch, so every view of a resource shares one answer.

// A task that is not there will not appear by asking again.
export const taskQuery = (id: string) => ({
  queryKey: keys.task(id),
  queryFn: () => tasks.get(id),
  retry: (count: number, error: unknown) => !(error instanceof ApiError && error.status === 404) && count < 1,
});
export const useTask = (id: string) => useQuery(taskQuery(id));

export const useInfo = () => useQuery({ queryKey: keys.info, queryFn: system.info });
export const useProjects = () => useQuery({ queryKey: keys.projects, queryFn: projects.list });

export const useBranches = (projectId: string | undefined) =>
  useQuery({ queryKey: keys.branches(projectId ?? ""), queryFn: () => projects.branches(projectId!), enabled: !!projectId });

export const useWorkflows = (projectId: string) => useQuery({ queryKey: keys.workflows(projectId), queryFn: () => workflows.list(projectId) });

/** The templates of one scope: a project's id, or "" for the global ones. */
export const scopeTemplatesQuery = (scope: string) => ({ queryKey: keys.scopeTemplates(scope), queryFn: () => templates.list(scope) });

/** A project's templates, then the global ones: the two lists the settings show, each read once. */
export const useOfferedTemplates = (projectId: string) =>
  useQueries({
    queries: [scopeTemplatesQuery(projectId), scopeTemplatesQuery("")],
    combine: ([own, global]) => ({ data: own?.data && global?.data ? [...own.data, ...global.data] : undefined }),
  });

/** The task's chats: the main chats the list gives, each followed by its reviewer sub-chats, which the list leaves out. */
export async function fetchTaskChats(taskId: string): Promise<Chat[]> {
  const mains = await chats.ofTask(taskId);
  const subs = await Promise.all(mains.map((m) => chats.subchats(m.id)));
  return mains.flatMap((m, i) => [m, ...subs[i]!]);
}
export const useChats = (taskId: string) => useQuery({ queryKey: keys.chats(taskId), queryFn: () => fetchTaskChats(taskId) });

export const useChat = (chatId: string | undefined) =>
  useQuery({ queryKey: keys.chat(chatId ?? ""), queryFn: () => chats.get(chatId!), enabled: !!chatId });

export const usePlan = (taskId: string) => useQuery({ queryKey: keys.plan(taskId), queryFn: () => tasks.plan(taskId), retry: false });

export const useContextFiles = (taskId: string) =>
  useQuery({ queryKey: keys.context(taskId), queryFn: () => tasks.contextFiles(taskId), retry: false });

export const useBranchStatus = (chatId: string | undefined) =>
  useQuery({ queryKey: keys.branchStatus(chatId ?? ""), queryFn: () => chats.branchStatus(chatId!), enabled: !!chatId });

export const useCommits = (chatId: string | undefined, projectId: string | undefined, chat: Chat | undefined) =>
  useQuery({
    queryKey: keys.commits(chatId ?? ""),
    queryFn: () => projects.commits(projectId!, chat?.branch, chat?.base_branch),
    enabled: !!chatId && !!projectId && !!chat?.branch,
  });

/** Keeps the title a start gave its chat, for the list of the task's chats. */
export function rememberChatTitle(client: QueryClient, chatId: string, title: string | null | undefined): void {
  if (title) client.setQueryData(keys.chatTitle(chatId), title);
}

/** The title a start of this window gave the chat, if any; nothing asks the server for it. */
export function useChatTitle(chatId: string): string | undefined {
  const client = useQueryClient();
  return useQuery({
    queryKey: keys.chatTitle(chatId),
    queryFn: () => client.getQueryData<string>(keys.chatTitle(chatId)) ?? null,
    enabled: false,
    staleTime: Infinity,
    gcTime: Infinity,
  }).data ?? undefined;
}

/** Whether the stored GitHub token still works: "VALID" or "INVALID". */
export const useGitHubCheck = (enabled = true) =>
  useQuery({ queryKey: keys.githubCheck, queryFn: auth.githubCheck, staleTime: 60_000, retry: false, enabled });

/** Saves the whole configuration; the answer (secrets as placeholders) becomes the page's copy. */
export function useSaveConfig() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: system.saveConfig,
    onSuccess: (saved) => client.setQueryData<UserSystemInfo>(keys.info, (old) => (old ? { ...old, config: saved } : old)),
  });
}
