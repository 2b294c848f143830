import { applyOperation } from "fast-json-patch";
/**
 * Applies one frame of the task-list stream to the map. The snapshot ("replace"
 * at "/tasks") replaces everything, so a reconnection rebuilds the list rather
 * than merging into a stale one. Operations under "/tasks/{id}" touch that task
 * alone: every other task keeps its object, which lets a memoised card skip its
 * render. Event entries ("/entries/...") carry no task state and are ignored.
 * Returns the same map when nothing changed.
 */
export function applyTaskPatch(map, ops) {
    let next = null;
    for (const op of ops) {
        if (op.path === "/tasks") {
            if (op.op === "replace" || op.op === "add") {
                const value = op.value;
                next = value && typeof value === "object" ? { ...value } : {};
            }
            else if (op.op === "remove") {
                next = {};
            }
            continue;
        }
        if (!op.path.startsWith("/tasks/"))
            continue;
        const rest = op.path.slice("/tasks/".length);
        const slash = rest.indexOf("/");
        const id = unescapePointer(slash < 0 ? rest : rest.slice(0, slash));
        if (!id)
            continue;
        const current = next ?? { ...map };
        next = current;
        if (slash < 0) {
            if (op.op === "remove")
                delete current[id];
            else if (op.op === "add" || op.op === "replace")
                current[id] = op.value;
            continue;
        }
        const task = current[id];
        if (!task)
            continue;
        const inner = { ...op, path: rest.slice(slash) };
        try {
            current[id] = applyOperation(structuredClone(task), inner, false, true).newDocument;
        }
        catch {
            // A patch for a field the task lacks leaves the task as it was; the next
            // snapshot puts it right.
        }
    }
    return next ?? map;
}
function unescapePointer(segment) {
    return segment.replace(/~1/g, "/").replace(/~0/g, "~");
}
/** Reads one text frame of a LogMsg stream; null for frames that are not patches. */
export function patchOfFrame(text) {
    let value;
    try {
        value = JSON.parse(text);
    }
    catch {
        return null;
    }
    if (value && typeof value === "object" && Array.isArray(value.JsonPatch)) {
        return value.JsonPatch;
    }
    return null;
}
/** Newest first, as the server orders its snapshot. */
export function sortTasks(tasks) {
    return [...tasks].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
}
