import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { Operation } from "fast-json-patch";
import { wsUrl } from "../api";
import { backoffDelay } from "../live/backoff";
import { registerStream } from "../live/connection";
import { applyToDoc } from "./doc";
import { ConversationStore } from "./store";
import type { ExecutionProcess } from "./types";


/**
 * The execution processes of a chat, live from the server's event stream
 * (a snapshot, then one patch per change), oldest first.
 */
export function useProcesses(chatId: string | undefined): { processes: ExecutionProcess[]; loaded: boolean } {
  const [state, setState] = useState<{ chatId?: string; doc: { execution_processes?: Record<string, ExecutionProcess> }; loaded: boolean }>({ doc: {}, loaded: false });
  useEffect(() => {
    if (!chatId || typeof EventSource === "undefined") return;
    setState({ chatId, doc: {}, loaded: false });
    const link = registerStream();
    let source: EventSource | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let attempt = 0;
    let closed = false;
    const open = () => {
      const es = new EventSource(`/api/execution-processes/stream?chat_id=${encodeURIComponent(chatId)}`);
      source = es;
      es.onopen = () => {
        attempt = 0;
        link.set("online");
      };
      es.onerror = () => {
        es.close();
        if (closed) return;
        link.set("offline");
        timer = setTimeout(open, backoffDelay(attempt++));
      };
      es.addEventListener("json_patch", (event) => {
        let ops: Operation[];
        try {
          ops = JSON.parse((event as MessageEvent<string>).data) as Operation[];
        } catch {
          return;
        }
        // Event entries ("/entries/...") describe the change a patch already carries.
        const own = ops.filter((op) => op.path === "/execution_processes" || op.path.startsWith("/execution_processes/"));
        if (!own.length) return;
        setState((s) => ({ chatId, doc: applyToDoc({ execution_processes: {}, ...s.doc }, own), loaded: s.loaded || own.some((op) => op.path === "/execution_processes") }));
      });
    };
    open();
    return () => {
      closed = true;
      clearTimeout(timer);
      source?.close();
      link.dispose();
    };
  }, [chatId]);
  const map = state.chatId === chatId ? state.doc.execution_processes : undefined;
  const processes = useMemo(
    () => Object.values(map ?? {}).sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0)),
    [map],
  );
  return { processes, loaded: state.chatId === chatId && state.loaded };
}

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

export interface FollowUpDraft {
  id?: string;
  chat_id: string;
  prompt: string;
  queued: boolean;
  sending?: boolean;
  variant: string | null;
  image_ids: string[] | null;
  version: number;
}

/** A chat's follow-up draft as the draft socket shows it: every save, queue and send, from any window. */
export function useDraftStream(chatId: string | undefined): FollowUpDraft | null {
  const [draft, setDraft] = useState<{ chatId: string; draft: FollowUpDraft } | null>(null);
  useEffect(() => {
    if (!chatId) return;
    let socket: WebSocket | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let attempt = 0;
    let closed = false;
    let doc: { follow_up_draft?: FollowUpDraft } = {};
    const open = () => {
      const ws = new WebSocket(wsUrl(`/api/chats/${chatId}/follow-up-draft/stream/ws`));
      socket = ws;
      ws.onmessage = (event) => {
        if (typeof event.data !== "string") return;
        let value: { JsonPatch?: Operation[] };
        try {
          value = JSON.parse(event.data);
        } catch {
          return;
        }
        if (!Array.isArray(value.JsonPatch)) return;
        attempt = 0;
        doc = applyToDoc(doc, value.JsonPatch);
        const d = doc.follow_up_draft;
        if (d) setDraft({ chatId, draft: d });
      };
      ws.onclose = () => {
        if (closed) return;
        timer = setTimeout(open, backoffDelay(attempt++));
      };
    };
    open();
    return () => {
      closed = true;
      clearTimeout(timer);
      socket?.close();
    };
  }, [chatId]);
  return draft && draft.chatId === chatId ? draft.draft : null;
}
