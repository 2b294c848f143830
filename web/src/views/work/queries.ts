import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { get, qs } from "../../api";
import type { Task } from "../../types";
import type { Branch } from "../../lib/queries";
import { applyDiffOps } from "./diffModel";
import type { BranchCommit, BranchStatus, Chat, FileDiff } from "./model";
import { readSse } from "./sse";

export const workKeys = {
  task: (taskId: string) => ["work", "task", taskId] as const,
  chat: (chatId: string) => ["work", "chat", chatId] as const,
  branchStatus: (chatId: string) => ["work", "branch-status", chatId] as const,
  commits: (chatId: string) => ["work", "commits", chatId] as const,
  branches: (projectId: string) => ["work", "branches", projectId] as const,
  github: ["work", "github-check"] as const,
  terminals: (taskId: string) => ["work", "terminals", taskId] as const,
};

export const useWorkTask = (taskId: string) =>
  useQuery({ queryKey: workKeys.task(taskId), queryFn: () => get<Task>(`/api/tasks/${taskId}`) });

export const useChat = (chatId: string | undefined) =>
  useQuery({ queryKey: workKeys.chat(chatId ?? ""), queryFn: () => get<Chat>(`/api/chats/${chatId}`), enabled: !!chatId });

export const useBranchStatus = (chatId: string | undefined) =>
  useQuery({
    queryKey: workKeys.branchStatus(chatId ?? ""),
    queryFn: () => get<BranchStatus>(`/api/chats/${chatId}/branch-status`),
    enabled: !!chatId,
  });

export const useCommits = (chatId: string | undefined, projectId: string | undefined, chat: Chat | undefined) =>
  useQuery({
    queryKey: workKeys.commits(chatId ?? ""),
    queryFn: () =>
      get<BranchCommit[]>(`/api/projects/${projectId}/commits${qs({ branch: chat?.branch, base_branch: chat?.base_branch })}`),
    enabled: !!chatId && !!projectId && !!chat?.branch,
  });

export const useProjectBranches = (projectId: string | undefined) =>
  useQuery({
    queryKey: workKeys.branches(projectId ?? ""),
    queryFn: () => get<Branch[]>(`/api/projects/${projectId}/branches`),
    enabled: !!projectId,
  });

/** Whether a GitHub account is signed in with a token that still works. */
export const useGitHubSignedIn = () =>
  useQuery({
    queryKey: workKeys.github,
    queryFn: async () => (await get<string>("/api/auth/github/check")) === "VALID",
    staleTime: 60_000,
    retry: false,
  });

export interface DiffState {
  files: FileDiff[];
  done: boolean;
  error: unknown;
  /** How many requests have finished: tells a refresh's end from the state before it. */
  loads: number;
}

/**
 * The files of one diff stream. Each request is a snapshot that ends with
 * "finished"; a new `version` asks again. Entries are gathered and handed to
 * React at most once a frame, so a thousand files do not render a thousand times.
 */
export function useDiffStream(url: string | null, version: number): DiffState {
  const [state, setState] = useState<DiffState>({ files: [], done: false, error: null, loads: 0 });
  const frame = useRef(0);
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (!url) {
      shown.current = null;
      setState((s) => ({ files: [], done: true, error: null, loads: s.loads }));
      return;
    }
    // Asked again, the files stay in view until the new answer is complete;
    // another stream starts empty.
    const same = shown.current === url;
    shown.current = url;
    const controller = new AbortController();
    const files = new Map<string, FileDiff>();
    let done = false;
    const flush = () => {
      frame.current = 0;
      if (controller.signal.aborted || (same && !done)) return;
      setState((s) => ({ files: [...files.values()], done, error: null, loads: s.loads + (done ? 1 : 0) }));
    };
    const schedule = () => {
      if (!frame.current) frame.current = requestAnimationFrame(flush);
    };
    setState((s) => (same ? { ...s, done: false, error: null } : { files: [], done: false, error: null, loads: s.loads }));
    readSse(
      url,
      (event) => {
        if (event.event === "json_patch") {
          try {
            applyDiffOps(files, JSON.parse(event.data));
          } catch {
            return;
          }
          schedule();
        } else if (event.event === "finished") {
          done = true;
          cancelAnimationFrame(frame.current);
          flush();
          controller.abort();
        }
      },
      controller.signal,
    ).then(
      () => {
        if (!done && !controller.signal.aborted) {
          done = true;
          flush();
        }
      },
      (error: unknown) => {
        if (!controller.signal.aborted) setState((s) => ({ files: [...files.values()], done: true, error, loads: s.loads + 1 }));
      },
    );
    return () => {
      controller.abort();
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [url, version]);
  return state;
}
