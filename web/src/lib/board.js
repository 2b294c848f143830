import { TASK_STATUSES } from "../types";
import { sortTasks } from "../live/taskMap";
/** Tasks by status column, newest first, keeping only those whose title or description holds the search text. */
export function columnsOf(map, search) {
    const needle = search.trim().toLowerCase();
    const columns = Object.fromEntries(TASK_STATUSES.map((s) => [s, []]));
    for (const task of sortTasks(Object.values(map))) {
        if (task.archived_at)
            continue;
        if (needle && !`${task.title}\n${task.description ?? ""}`.toLowerCase().includes(needle))
            continue;
        (columns[task.status] ?? columns.todo).push(task);
    }
    return columns;
}
/** The agent a card shows: the task's own default profile, as "EXECUTOR" or "EXECUTOR/VARIANT". */
export function agentLabel(task) {
    const p = task.default_executor_profile_id;
    if (!p)
        return null;
    return p.variant ? `${p.executor}/${p.variant}` : p.executor;
}
/** Whether a key press (outside any text field) is one of the board's shortcuts. */
export function shortcutOf(e) {
    if (e.ctrlKey || e.metaKey || e.altKey)
        return null;
    const el = e.target;
    const tag = el?.tagName?.toUpperCase();
    if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el?.isContentEditable)
        return null;
    if (e.key === "c")
        return "create";
    if (e.key === "/")
        return "search";
    return null;
}
