import { useQuery } from "@tanstack/react-query";
import { get, qs } from "../api";
import type { Project, UserSystemInfo } from "../types";

export const keys = {
  info: ["info"] as const,
  projects: ["projects"] as const,
  project: (id: string) => ["projects", id] as const,
  branches: (id: string) => ["projects", id, "branches"] as const,
  workflows: (projectId: string) => ["workflows", projectId] as const,
  templates: (projectId: string) => ["templates", projectId] as const,
  archived: (projectId: string) => ["tasks", "archived", projectId] as const,
};

export const useInfo = () => useQuery({ queryKey: keys.info, queryFn: () => get<UserSystemInfo>("/api/info") });
export const useProjects = () => useQuery({ queryKey: keys.projects, queryFn: () => get<Project[]>("/api/projects") });

export interface Branch {
  name: string;
  is_current: boolean;
  is_remote: boolean;
}
export const useBranches = (projectId: string) =>
  useQuery({ queryKey: keys.branches(projectId), queryFn: () => get<Branch[]>(`/api/projects/${projectId}/branches`) });

export interface Workflow {
  id: string;
  name: string;
  is_custom: boolean;
  project_id: string | null;
}
export const useWorkflows = (projectId: string) =>
  useQuery({ queryKey: keys.workflows(projectId), queryFn: () => get<Workflow[]>(`/api/workflows${qs({ project_id: projectId })}`) });

export interface Template {
  id: string;
  project_id: string | null;
  title: string;
  description: string | null;
  template_name: string;
}
export const useTemplates = (projectId: string) =>
  useQuery({ queryKey: keys.templates(projectId), queryFn: async () => {
      const [own, global] = await Promise.all([
        get<Template[]>(`/api/templates${qs({ project_id: projectId })}`),
        get<Template[]>(`/api/templates${qs({ global: true })}`),
      ]);
      return [...own, ...global];
    },
  });
