// The records the work tabs read from the chat, git, process and terminal routes.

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

export interface Chat {
  id: string;
  task_id: string;
  main_chat_id: string | null;
  chat_role: string;
  container_ref: string | null;
  branch: string | null;
  base_branch: string;
  worktree_deleted: boolean;
  created_at: string;
  updated_at: string;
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

export type ProcessStatus = "running" | "completed" | "failed" | "killed";
export type RunReason = "setupscript" | "cleanupscript" | "codingagent" | "devserver" | "terminal";

export interface ExecutionProcess {
  id: string;
  chat_id: string;
  chat_role: string;
  run_reason: RunReason;
  executor_action: { typ?: { type?: string } & Record<string, unknown> } | null;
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

export interface TerminalInfo {
  process_id: string;
  task_id: string;
  shell_name: string;
  started_at: string;
  status: string;
}
