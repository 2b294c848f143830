import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { keys } from "../api/keys";
import { streams } from "../api/endpoints";
import { openLive } from "./stream";

/**
 * The server's event stream. The board takes its task state from the task-list
 * stream; this one marks the project list stale when a project record may have
 * changed, and after a reconnection everything the page holds, since what
 * changed meanwhile is not replayed.
 */
export function useServerEvents(): void {
  const client = useQueryClient();
  useEffect(() => {
    const stream = openLive({
      url: streams.events(),
      transport: "sse",
      onOpen: (reconnected) => {
        if (reconnected) void client.invalidateQueries();
      },
      onMessage: (_data, event) => {
        if (event === "json_patch") void client.invalidateQueries({ queryKey: keys.projects, refetchType: "none" });
      },
    });
    return () => stream.close();
  }, [client]);
}
