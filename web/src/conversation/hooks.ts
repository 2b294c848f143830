import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { ConversationStore } from "./store";
import type { ExecutionProcess } from "../api/types";

/**
 * The live normalized logs of the given processes; those that had already
 * ended when they came (not "running") are read in one piece.
 */
export function useConversation(processes: readonly Pick<ExecutionProcess, "id" | "status">[]) {
  const store = useMemo(() => new ConversationStore(), []);
  useEffect(() => () => store.dispose(), [store]);
  const key = processes.map((p) => p.id).join(",");
  const ended = useRef<ReadonlySet<string>>(new Set());
  ended.current = new Set(processes.filter((p) => p.status !== "running").map((p) => p.id));
  useEffect(() => {
    store.watch(key ? key.split(",") : [], ended.current);
  }, [store, key]);
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
