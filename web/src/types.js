export const TASK_STATUSES = ["todo", "inprogress", "inreview", "done", "cancelled"];
