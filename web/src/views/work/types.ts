/** What every tab of the work area (diffs and git, processes, terminal) is given by the task page. */
export interface WorkTabProps {
  taskId: string;
  /** The chat whose worktree and processes the tab shows; undefined before the task has a chat. */
  chatId: string | undefined;
}
