import { useQuery } from "@tanstack/react-query";
import { get, qs } from "../api";
export const keys = {
    info: ["info"],
    projects: ["projects"],
    project: (id) => ["projects", id],
    branches: (id) => ["projects", id, "branches"],
    workflows: (projectId) => ["workflows", projectId],
    templates: (projectId) => ["templates", projectId],
    archived: (projectId) => ["tasks", "archived", projectId],
};
export const useInfo = () => useQuery({ queryKey: keys.info, queryFn: () => get("/api/info") });
export const useProjects = () => useQuery({ queryKey: keys.projects, queryFn: () => get("/api/projects") });
export const useBranches = (projectId) => useQuery({ queryKey: keys.branches(projectId), queryFn: () => get(`/api/projects/${projectId}/branches`) });
export const useWorkflows = (projectId) => useQuery({ queryKey: keys.workflows(projectId), queryFn: () => get(`/api/workflows${qs({ project_id: projectId })}`) });
export const useTemplates = (projectId) => useQuery({ queryKey: keys.templates(projectId), queryFn: async () => {
        const [own, global] = await Promise.all([
            get(`/api/templates${qs({ project_id: projectId })}`),
            get(`/api/templates${qs({ global: true })}`),
        ]);
        return [...own, ...global];
    },
});
