import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { backoffDelay } from "./backoff";
import { registerStream } from "./connection";
import { keys } from "../lib/queries";
/**
 * The server's event stream. The board takes its task state from the task-list
 * socket; this stream marks the project list stale when a project record may
 * have changed and counts towards the connection indicator.
 */
export function useServerEvents() {
    const client = useQueryClient();
    useEffect(() => {
        if (typeof EventSource === "undefined")
            return;
        const link = registerStream();
        let source = null;
        let timer;
        let attempt = 0;
        let closed = false;
        const open = () => {
            const es = new EventSource("/api/events");
            source = es;
            es.onopen = () => {
                if (attempt > 0)
                    void client.invalidateQueries();
                attempt = 0;
                link.set("online");
            };
            es.onerror = () => {
                es.close();
                if (closed)
                    return;
                link.set("offline");
                timer = setTimeout(open, backoffDelay(attempt++));
            };
            es.addEventListener("json_patch", () => {
                void client.invalidateQueries({ queryKey: keys.projects, refetchType: "none" });
            });
        };
        open();
        return () => {
            closed = true;
            clearTimeout(timer);
            source?.close();
            link.dispose();
        };
    }, [client]);
}
