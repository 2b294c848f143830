// Every record the server's routes and streams send, typed once.

export type TaskStatus = "todo" | "inprogress" | "inreview" | "done" | "cancelled";
export const TASK_STATUSES: readonly TaskStatus[] = ["todo", "inprogress", "inreview", "done", "cancelled"];

export interface ExecutorProfileId {
  executor: string;
  variant?: string | null;
}

export interface Task {
  id: string;
  project_id: string;
  title: string;
  description: string | null;
  status: TaskStatus;
  actions_required_count?: number;
  parent_chat_id: string | null;
  auto_start_next_step?: boolean;
  default_executor_profile_id?: ExecutorProfileId | null;
  archived_at?: string | null;
  created_at: string;
  updated_at: string;
  has_in_progress_chat?: boolean;
  has_merged_chat?: boolean;
  last_chat_failed?: boolean;
  is_started?: boolean;
  branch?: string | null;
  base_branch?: string | null;
}

/** One hit of a project's file search, best first. */
export interface FileSearchHit {
  path: string;
  is_file: boolean;
  match_type: "FileName" | "DirectoryName" | "FullPath";
}

export interface Project {
  id: string;
  name: string;
  icon: string | null;
  git_repo_path: string;
  setup_script: string | null;
  dev_script: string | null;
  cleanup_script: string | null;
  copy_files: string | null;
  rule_folders: string | null;
  always_included_rules: string | null;
  workflows_folder: string | null;
  created_at: string;
  updated_at: string;
}

export interface Config {
  theme: "LIGHT" | "DARK" | "SYSTEM";
  language?: "BROWSER" | "EN" | "JA" | "ES";
  disclaimer_acknowledged: boolean;
  onboarding_acknowledged: boolean;
  telemetry_acknowledged: boolean;
  analytics_enabled?: boolean | null;
  executor_profile: ExecutorProfileId;
  editor: { editor_type: string; custom_command?: string | null };
  [key: string]: unknown;
}

export interface UserSystemInfo {
  config: Config;
  executors: Record<string, Record<string, unknown>>;
  environment: Record<string, unknown>;
  capabilities: Record<string, string[]>;
}

export interface DirectoryEntry {
  name: string;
  path: string;
  is_directory: boolean;
  is_git_repo: boolean;
}

export interface Branch {
  name: string;
  is_current: boolean;
  is_remote: boolean;
}

export interface Workflow {
  id: string;
  name: string;
  is_custom: boolean;
  project_id: string | null;
}

export interface WorkflowDetail {
  id: string;
  name: string;
  steps: { name: string; instructions: string }[];
}

export interface WorkflowSyncResult {
  added: number;
  updated: number;
  removed: number;
}

export interface Template {
  id: string;
  project_id: string | null;
  title: string;
  description: string | null;
  template_name: string;
}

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

/** What a start answers: the task, the chat it started and that chat's title (the plan step's name). */
export interface WorkflowStartResult {
  task_id: string;
  chat_id: string;
  is_step_execution: boolean;
  chat_title: string | null;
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

export type ProcessStatus = "running" | "completed" | "failed" | "killed";
export type RunReason = "setupscript" | "cleanupscript" | "codingagent" | "devserver" | "terminal";

export interface ExecutorActionStep {
  typ: { type: string; prompt?: string; executor_profile_id?: { executor: string; variant?: string | null } } & Record<string, unknown>;
  next_action: ExecutorActionStep | null;
}

export interface ExecutionProcess {
  id: string;
  chat_id: string;
  chat_role: string;
  run_reason: RunReason;
  executor_action: ExecutorActionStep | null;
  before_head_commit: string | null;
  after_head_commit: string | null;
  status: ProcessStatus;
  exit_code: number | null;
  dropped: boolean;
  started_at: string;
  completed_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface FollowUpDraft {
  id?: string;
  chat_id: string;
  prompt: string;
  queued: boolean;
  sending?: boolean;
  variant: string | null;
  image_ids: string[] | null;
  version: number;
  /** The version a sent follow-up gave the draft when it emptied it. */
  sent_version?: number | null;
}

export type DiffChange = "added" | "deleted" | "modified" | "renamed" | "copied" | "permissionChange";

/** One changed file, as the diff streams and the commit views send it. */
export interface FileDiff {
  change: DiffChange;
  oldPath: string | null;
  newPath: string | null;
  oldContent: string | null;
  newContent: string | null;
  contentOmitted: boolean;
  additions: number | null;
  deletions: number | null;
}

export type ConflictOp = "rebase" | "merge" | "cherry_pick" | "revert";

export interface DirectMerge {
  type: "direct";
  id: string;
  chat_id: string;
  merge_commit: string | null;
  target_branch_name: string;
  created_at: string;
}
export interface PrMerge {
  type: "pr";
  id: string;
  chat_id: string;
  created_at: string;
  target_branch_name: string;
  pr_info: { number: number; url: string; status: "open" | "merged" | "closed" | "unknown"; merged_at: string | null };
}
export type Merge = DirectMerge | PrMerge;

export interface BranchStatus {
  commits_behind: number | null;
  commits_ahead: number | null;
  has_uncommitted_changes: boolean | null;
  head_oid: string | null;
  uncommitted_count: number | null;
  untracked_count: number | null;
  base_branch_name: string;
  remote_commits_behind: number | null;
  remote_commits_ahead: number | null;
  merges: Merge[];
  is_rebase_in_progress: boolean;
  conflict_op: ConflictOp | null;
  conflicted_files: string[];
  has_origin_repo: boolean;
}

export interface BranchCommit {
  sha: string;
  subject: string;
  message: string;
  author: string;
  author_email: string;
  date: string;
}

export interface CommitDiff {
  sha: string;
  subject: string;
  author: string;
  date: string;
  diff_patches: FileDiff[];
}

/** What the rebase route puts in "error_data" when it stops. */
export type GitOperationError = { type: "merge_conflicts"; message: string; op: ConflictOp } | { type: "rebase_in_progress" };

export interface TerminalInfo {
  process_id: string;
  task_id: string;
  shell_name: string;
  started_at: string;
  status: string;
}

export interface DeviceStart {
  user_code: string;
  verification_uri: string;
  expires_in: number;
  interval: number;
}
export type PollStatus = "AUTHORIZATION_PENDING" | "SLOW_DOWN" | "SUCCESS";
export interface GitHubRepository {
  id: number;
  name: string;
  full_name: string;
  owner: string;
  description: string | null;
  clone_url: string;
  default_branch: string | null;
  private: boolean;
}
export interface McpAnswer {
  mcp_config: {
    servers: Record<string, unknown>;
    servers_path: string[];
    template: unknown;
    preconfigured: Record<string, unknown> & { meta?: Record<string, { name?: string; description?: string; url?: string; icon?: string }> };
    is_toml_config: boolean;
  };
  config_path: string;
}
export interface DirectoryListing {
  entries: DirectoryEntry[];
  current_path: string;
}
export interface SpotlightTask {
  type: "task";
  id: string;
  title: string;
  project_id: string;
  project_name: string;
  status: TaskStatus;
  updated_at: string;
}


export interface ProfilesContent {
  content: string;
  path: string;
}
