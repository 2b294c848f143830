// Every route of the server the page calls, one typed function each. No other
// module writes an "/api" path.

import { api, bare, del, get, post, put, qs } from "./client";
import type {
  Branch,
  BranchCommit,
  BranchStatus,
  Chat,
  CommitDiff,
  Config,
  ContextFile,
  DeviceStart,
  DirectoryEntry,
  DirectoryListing,
  ExecutionProcess,
  ExecutorProfileId,
  FileContent,
  FileDiff,
  FileSearchHit,
  FollowUpDraft,
  GitHubRepository,
  McpAnswer,
  Plan,
  PollStatus,
  ProfilesContent,
  Project,
  SpotlightTask,
  Task,
  TaskStatus,
  Template,
  TerminalInfo,
  UserSystemInfo,
  Workflow,
  WorkflowDetail,
  WorkflowStartResult,
  WorkflowSyncResult,
} from "./types";

const id = encodeURIComponent;
/** A path's segments, each escaped for the URL; the slashes between them stay. */
const filePath = (path: string) => path.split("/").filter(Boolean).map(encodeURIComponent).join("/");

/** The settings a project's update writes whole: one left out of the body is stored as null. */
export type ProjectSettings = Pick<
  Project,
  "setup_script" | "dev_script" | "cleanup_script" | "copy_files" | "rule_folders" | "always_included_rules" | "workflows_folder"
>;
/** What a new project is registered with; the rule lists left null take the server's defaults. */
export type ProjectFields = Pick<Project, "setup_script" | "dev_script" | "cleanup_script" | "copy_files" | "rule_folders">;

export const system = {
  info: () => get<UserSystemInfo>("/api/info"),
  saveConfig: (config: Config) => put<Config>("/api/config", config),
  /** The text goes as it is: the server reads the editor's document itself. */
  saveProfiles: (text: string) => put<string>("/api/profiles", undefined, { raw: text }),
  profiles: () => get<ProfilesContent>("/api/profiles"),
  soundUrl: (file: string) => `/api/sounds/${id(file)}`,
  feedback: (body: { category: string; name: string | null; email: string | null; text: string; submitted_at: string }) =>
    post<{ success: boolean; message: string }>("/api/feedback", body),
  checkGit: () => bare<{ git_installed: boolean; git_version?: string }>("GET", "/api/environment-checks/check-git", undefined, true),
  checkNpx: () => bare<{ npx_installed: boolean; npx_version?: string }>("GET", "/api/environment-checks/check-npx", undefined, true),
  mcpConfig: (agent: string) => get<McpAnswer>(`/api/mcp-config${qs({ executor: agent })}`),
  saveMcpConfig: (agent: string, servers: Record<string, unknown>) => post<string>(`/api/mcp-config${qs({ executor: agent })}`, { servers }),
  spotlight: (query: string, limit: number) => get<{ results: SpotlightTask[] }>(`/api/spotlight${qs({ query, limit })}`),
};

// The set-up routes answer bare JSON objects, not the envelope; a failure may
// still come as one, and is read by the view.
export const agentSetup = {
  installed: (agent: string) => bare<{ installed?: boolean; version?: string }>("GET", `/api/agent-setup/check-installed${qs({ cli: agent })}`, undefined, true),
  instructions: (agent: string) => bare<{ login_instructions: string }>("GET", `/api/agent-setup/instructions${qs({ cli: agent })}`, undefined, true),
  install: (agent: string) => bare<{ success: boolean; error?: string }>("POST", `/api/agent-setup/install${qs({ cli: agent })}`, undefined, true),
  login: (agent: string) => bare<{ logged_in: boolean; error?: string }>("GET", `/api/agent-setup/check-login${qs({ cli: agent })}`, undefined, true),
  /** The models the maker's agent offers the signed-in user; this one answers in the envelope. */
  kivCliModels: () => get<{ models: { id: string; name: string; provider: string }[] }>("/api/agent-setup/kiv-cli-models"),
};

export const auth = {
  githubCheck: () => get<"VALID" | "INVALID">("/api/auth/github/check"),
  deviceStart: () => post<DeviceStart>("/api/auth/github/device/start"),
  devicePoll: () => post<PollStatus>("/api/auth/github/device/poll"),
  repositories: (page: number) => get<GitHubRepository[]>(`/api/github/repositories${qs({ page })}`),
  initiate: (redirectUri: string) => post<{ url: string; code_verifier: string }>("/api/auth/initiate", { flow_type: "signin", redirect_uri: redirectUri }),
  exchange: (code: string, codeVerifier: string) => post<unknown>("/api/auth/exchange", { code, code_verifier: codeVerifier }),
  /** Renews the stored tokens; the answer names them but carries none. */
  refreshTokens: () => post<unknown>("/api/auth/refresh-tokens"),
  signOut: () => post<string>("/api/auth/sign-out"),
};

export const projects = {
  list: () => get<Project[]>("/api/projects"),
  create: (body: ProjectFields & { name: string; icon: string; git_repo_path: string; use_existing_repo: boolean; always_included_rules: null }) =>
    post<Project>("/api/projects", body),
  update: (projectId: string, body: ProjectSettings & { name: string; git_repo_path: string }) => put<Project>(`/api/projects/${id(projectId)}`, body),
  remove: (projectId: string) => del<unknown>(`/api/projects/${id(projectId)}`),
  fromGitHub: (repo: GitHubRepository, name: string) =>
    post<Project>("/api/projects/from-github", { repository_id: repo.id, name, clone_url: repo.clone_url, setup_script: null, dev_script: null, cleanup_script: null }),
  suggestPath: (baseName: string) => get<{ path: string }>(`/api/projects/suggest-path${qs({ baseName })}`),
  /** At most ten files and folders whose path holds the text: in the repository, or in one chat's worktree. */
  search: (projectId: string, q: string, options: { chatId?: string; mode?: "taskform" | "settings" } = {}) =>
    get<FileSearchHit[]>(`/api/projects/${id(projectId)}/search${qs({ q, chat_id: options.chatId, mode: options.mode })}`),
  branches: (projectId: string) => get<Branch[]>(`/api/projects/${id(projectId)}/branches`),
  commits: (projectId: string, branch: string | null | undefined, baseBranch: string | null | undefined) =>
    get<BranchCommit[]>(`/api/projects/${id(projectId)}/commits${qs({ branch, base_branch: baseBranch })}`),
};

export const workflows = {
  /** "" for the workflows of every scope. */
  list: (projectId: string) => get<Workflow[]>(`/api/workflows${qs({ project_id: projectId || undefined })}`),
  get: (workflowId: string) => get<WorkflowDetail>(`/api/workflows/${id(workflowId)}`),
  sync: (projectId: string) => post<WorkflowSyncResult>(`/api/workflows/sync${qs({ project_id: projectId || undefined })}`),
};

type TemplateFields = Pick<Template, "title" | "description" | "template_name">;
export const templates = {
  /** A project's own templates, or with "" the global ones. */
  list: (scope: string) => get<Template[]>(`/api/templates${scope ? qs({ project_id: scope }) : qs({ global: true })}`),
  create: (body: TemplateFields & { project_id: string | null }) => post<Template>("/api/templates", body),
  update: (templateId: string, body: TemplateFields) => put<Template>(`/api/templates/${id(templateId)}`, body),
  remove: (templateId: string) => del<null>(`/api/templates/${id(templateId)}`),
};

export interface NewTask {
  task: {
    project_id: string;
    title: string;
    description: string | null;
    parent_chat_id: string | null;
    image_ids: string[] | null;
    workflow_id: string | null;
    auto_start_next_step: boolean;
    default_executor_profile_id: ExecutorProfileId | null;
  };
  base_branch: string;
}

export const tasks = {
  get: (taskId: string) => get<Task>(`/api/tasks/${id(taskId)}`),
  create: (body: NewTask) => post<Task>("/api/tasks", body),
  createAndStart: (body: NewTask) => post<WorkflowStartResult>("/api/tasks/create-and-start-chat", body),
  setStatus: (taskId: string, status: TaskStatus) => put<Task>(`/api/tasks/${id(taskId)}`, { status }),
  start: (taskId: string, profile: ExecutorProfileId | null | undefined) =>
    post<WorkflowStartResult>(`/api/tasks/${id(taskId)}/start`, profile ? { executor_profile_id: profile } : {}),
  archive: (taskId: string) => post<unknown>(`/api/tasks/${id(taskId)}/archive`),
  unarchive: (taskId: string) => post<unknown>(`/api/tasks/${id(taskId)}/unarchive`),
  remove: (taskId: string) => del<unknown>(`/api/tasks/${id(taskId)}`),
  archived: (projectId: string) => get<Task[]>(`/api/tasks/archived${qs({ project_id: projectId })}`),
  plan: (taskId: string) => get<Plan | null>(`/api/tasks/${id(taskId)}/plan`),
  savePlan: (taskId: string, content: string) => put<unknown>(`/api/tasks/${id(taskId)}/plan`, { content }),
  addStep: (taskId: string, title: string, description: string | null) =>
    post<unknown>(`/api/tasks/${id(taskId)}/plan/steps`, { step_title: title, step_description: description }),
  startStep: (taskId: string, stepName: string) => post<{ chat: { id: string } }>(`/api/tasks/${id(taskId)}/plan/start-step`, { step_name: stepName }),
  removeStep: (taskId: string, index: number) => del<unknown>(`/api/tasks/${id(taskId)}/plan/steps/${index}`),
  contextFiles: (taskId: string) => get<ContextFile[]>(`/api/tasks/${id(taskId)}/context-files`),
  files: (taskId: string, dir: string) => get<string[]>(`/api/tasks/${id(taskId)}/files${qs({ dir: dir || undefined })}`),
  file: (taskId: string, path: string) => get<FileContent>(`/api/tasks/${id(taskId)}/files/${filePath(path)}`),
  saveFile: (taskId: string, path: string, content: string) => put<unknown>(`/api/tasks/${id(taskId)}/files/${filePath(path)}`, { content }),
  removeFile: (taskId: string, path: string) => del<unknown>(`/api/tasks/${id(taskId)}/files/${filePath(path)}`),
  /** Opens the worktree, or one file of it, in the configured editor. */
  openEditor: (taskId: string, file?: string) =>
    file ? post<unknown>(`/api/tasks/${id(taskId)}/files/open-editor`, { file_path: file }) : post<unknown>(`/api/tasks/${id(taskId)}/open-editor`, {}),
};

export const chats = {
  get: (chatId: string) => get<Chat>(`/api/chats/${id(chatId)}`),
  /** A task's main chats; their reviewer sub-chats are not in this list. */
  ofTask: (taskId: string) => get<Chat[]>(`/api/chats${qs({ task_id: taskId })}`),
  subchats: (chatId: string) => get<Chat[]>(`/api/chats/${id(chatId)}/subchats`),
  addReviewer: (chatId: string, prompt: string) => post<{ chat: Chat }>(`/api/chats/${id(chatId)}/subchats`, { chat_role: "reviewer", prompt }),
  /** `draft_version`: the draft version the text was made from; only that version is emptied by the send. */
  followUp: (chatId: string, body: { prompt: string; variant: string | null; image_ids: string[] | null; draft_version?: number }) =>
    post<unknown>(`/api/chats/${id(chatId)}/follow-up`, { prompt: body.prompt, executor: null, variant: body.variant, image_ids: body.image_ids, draft_version: body.draft_version }),
  stop: (chatId: string) => post<unknown>(`/api/chats/${id(chatId)}/stop`),
  draft: (chatId: string) => get<FollowUpDraft>(`/api/chats/${id(chatId)}/follow-up-draft`),
  saveDraft: (chatId: string, body: { prompt: string; variant?: string | null; image_ids?: string[]; version: number }, keepalive = false) =>
    put<FollowUpDraft>(`/api/chats/${id(chatId)}/follow-up-draft`, body, { keepalive }),
  queueDraft: (chatId: string, body: { queued: true; expected_version: number | undefined } | { queued: false; expected_queued: true }) =>
    post<FollowUpDraft>(`/api/chats/${id(chatId)}/follow-up-draft/queue`, body),
  startDevServer: (chatId: string) => post<null>(`/api/chats/${id(chatId)}/start-dev-server`),
  branchStatus: (chatId: string) => get<BranchStatus>(`/api/chats/${id(chatId)}/branch-status`),
  commitDiff: (chatId: string, sha: string) => get<CommitDiff>(`/api/chats/${id(chatId)}/commit-diff${qs({ sha })}`),
  fileDiff: (chatId: string, path: string, mode: string, sha: string | undefined) =>
    get<{ diff: FileDiff | null }>(`/api/chats/${id(chatId)}/file-diff${qs({ path, mode, sha })}`),
  rollback: (chatId: string, sha: string) => post<unknown>(`/api/chats/${id(chatId)}/rollback-commit`, { attempt_id: chatId, sha }),
  push: (chatId: string) => post<null>(`/api/chats/${id(chatId)}/push`),
  abortConflicts: (chatId: string) => post<null>(`/api/chats/${id(chatId)}/conflicts/abort`),
  commit: (chatId: string, message: string, files: string[]) => post<{ success: boolean; message: string }>(`/api/chats/${id(chatId)}/commit`, { message, files }),
  merge: (chatId: string, targetBranch: string) => post<null>(`/api/chats/${id(chatId)}/merge`, { target_branch: targetBranch }),
  rebase: (chatId: string, newBase: string) => post<null>(`/api/chats/${id(chatId)}/rebase`, { new_base_branch: newBase }),
  pullRequest: (chatId: string, body: { title: string; body: string | null; base_branch: string | null }) => post<string>(`/api/chats/${id(chatId)}/pr`, body),
};

export const processes = {
  ofChat: (chatId: string) => get<ExecutionProcess[]>(`/api/execution-processes${qs({ chat_id: chatId })}`),
  stop: (processId: string) => post<null>(`/api/execution-processes/${id(processId)}/stop`),
  /** The whole normalized conversation of an ended process: the messages its socket would send. */
  normalizedLogs: (processId: string) => get<unknown[]>(`/api/execution-processes/${id(processId)}/normalized-logs`),
};

export type ApprovalAnswer = { status: "approved" } | { status: "denied"; reason?: string };
export const approvals = {
  /** The route answers the bare status, not the envelope, and 500 with no body on failure. */
  respond: (approvalId: string, processId: string, answer: ApprovalAnswer) =>
    bare<unknown>("POST", `/api/approvals/${id(approvalId)}/respond`, { execution_process_id: processId, status: answer }),
};

export const images = {
  upload: async (file: File): Promise<string> => {
    const form = new FormData();
    form.append("image", file);
    return (await api<{ id: string }>("POST", "/api/images/upload", undefined, { raw: form })).id;
  },
  fileUrl: (imageId: string) => `/api/images/${id(imageId)}/file`,
};

export const filesystem = {
  directory: (path?: string) => get<DirectoryListing>(`/api/filesystem/directory${qs({ path })}`),
  gitRepos: (path: string) => get<DirectoryEntry[]>(`/api/filesystem/git-repos${qs({ path })}`),
};

export const terminals = {
  list: async (taskId: string) => (await get<{ terminals: TerminalInfo[] }>(`/api/terminals/list${qs({ task_id: taskId })}`)).terminals,
  create: (taskId: string) => post<{ process_id: string; shell_name: string }>("/api/terminals/create", { task_id: taskId }),
  stop: (terminalId: string) => post<null>(`/api/terminals/${id(terminalId)}/stop`),
};

/** The live streams: WebSocket paths end in "/ws" (or are the terminal's), the others are SSE. */
export const streams = {
  events: () => "/api/events",
  projectTasks: (projectId: string) => `/api/tasks/stream/ws${qs({ project_id: projectId })}`,
  allTasks: () => "/api/tasks/global/stream/ws",
  approvals: () => "/api/approvals/stream/ws",
  processes: (chatId: string) => `/api/execution-processes/stream${qs({ chat_id: chatId })}`,
  normalizedLogs: (processId: string) => `/api/execution-processes/${id(processId)}/normalized-logs/ws`,
  rawLogs: (processId: string) => `/api/execution-processes/${id(processId)}/raw-logs/ws`,
  draft: (chatId: string) => `/api/chats/${id(chatId)}/follow-up-draft/stream/ws`,
  diff: (chatId: string, source: "branch" | "uncommitted") => `/api/chats/${id(chatId)}/${source === "branch" ? "diff" : "diff-uncommitted"}`,
  terminal: (terminalId: string) => `/api/terminals/${id(terminalId)}/stream`,
};
