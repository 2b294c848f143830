import { useEffect, useReducer } from "react";
import { wsUrl } from "../api";
import { applyTaskPatch, patchOfFrame } from "./taskMap";
import { backoffDelay } from "./backoff";
import { registerStream } from "./connection";
function reducer(state, action) {
    if (action.kind === "reset")
        return { tasks: {}, loaded: false };
    const snapshot = action.ops.some((op) => op.path === "/tasks");
    const tasks = applyTaskPatch(state.tasks, action.ops);
    if (tasks === state.tasks && (state.loaded || !snapshot))
        return state;
    return { tasks, loaded: state.loaded || snapshot };
}
/**
 * The live task map of one project. Reconnects with back-off; every new
 * connection starts with a full snapshot that replaces the map.
 */
export function useTaskStream(projectId) {
    const [state, dispatch] = useReducer(reducer, { tasks: {}, loaded: false });
    useEffect(() => {
        if (!projectId)
            return;
        dispatch({ kind: "reset" });
        const link = registerStream();
        let socket = null;
        let timer;
        let attempt = 0;
        let closed = false;
        const open = () => {
            link.set(attempt === 0 ? "connecting" : "offline");
            const ws = new WebSocket(wsUrl(`/api/tasks/stream/ws?project_id=${encodeURIComponent(projectId)}`));
            socket = ws;
            ws.onmessage = (event) => {
                if (typeof event.data !== "string")
                    return;
                const ops = patchOfFrame(event.data);
                if (!ops)
                    return;
                if (ops.some((op) => op.path === "/tasks")) {
                    attempt = 0;
                    link.set("online");
                }
                dispatch({ kind: "patch", ops });
            };
            ws.onclose = () => {
                if (closed)
                    return;
                link.set("offline");
                timer = setTimeout(open, backoffDelay(attempt++));
            };
        };
        open();
        return () => {
            closed = true;
            clearTimeout(timer);
            socket?.close();
            link.dispose();
        };
    }, [projectId]);
    return state;
}
