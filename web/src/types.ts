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
