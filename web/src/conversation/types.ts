// The normalized conversation as the server writes it: one document per
// execution process whose "entries" the log patches address by index.

export type ToolStatus =
  | { status: "created" }
  | { status: "success" }
  | { status: "failed" }
  | { status: "denied"; reason?: string | null }
  | { status: "pending_approval"; approval_id: string; requested_at: string; timeout_at: string }
  | { status: "timed_out" };

export type FileChange =
  | { action: "write"; content: string }
  | { action: "delete" }
  | { action: "rename"; new_path: string }
  | { action: "edit"; unified_diff: string; has_line_numbers: boolean };

export type CommandExitStatus = { type: "exit_code"; code: number } | { type: "success"; success: boolean };

export interface TodoItem {
  content: string;
  status: string;
  priority?: string | null;
}

export type ActionType =
  | { action: "file_read"; path: string }
  | { action: "file_edit"; path: string; changes: FileChange[] }
  | { action: "command_run"; command: string; result?: { exit_status?: CommandExitStatus | null; output?: string | null } | null }
  | { action: "search"; query: string }
  | { action: "web_fetch"; url: string }
  | { action: "tool"; tool_name: string; arguments?: unknown; result?: { type: { type: "markdown" | "json" }; value: unknown } | null }
  | { action: "task_create"; description: string }
  | { action: "plan_presentation"; plan: string }
  | { action: "todo_management"; todos: TodoItem[]; operation: string }
  | { action: "other"; description: string };

export type EntryType =
  | { type: "user_message" }
  | { type: "user_feedback"; denied_tool: string }
  | { type: "assistant_message" }
  | { type: "tool_use"; tool_name: string; action_type: ActionType; status: ToolStatus }
  | { type: "system_message" }
  | { type: "error_message" }
  | { type: "thinking" }
  | { type: "loading" };

export interface NormalizedEntry {
  timestamp: string | null;
  entry_type: EntryType;
  content: string;
  metadata: unknown;
}

/** One slot of a log document: a normalized entry, or a raw output chunk. */
export type LogItem =
  | { type: "NORMALIZED_ENTRY"; content: NormalizedEntry }
  | { type: "STDOUT"; content: string }
  | { type: "STDERR"; content: string };
