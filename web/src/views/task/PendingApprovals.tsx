import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Link } from "wouter";
import { chats, processes as processApi } from "../../api";
import { useT } from "../../i18n";
import { useAllTasks } from "../../live/documents";
import { pendingApprovals } from "../../conversation/items";
import { ConversationStore } from "../../conversation/store";

/**
 * The header's list of tool uses waiting for the user, across all tasks. The
 * server keeps no list of them: they live in the conversations, so this
 * follows the logs of the agents that are running now, as the task page does.
 */
export function PendingApprovals() {
  const t = useT();
  const tasks = useAllTasks();
  const store = useMemo(() => new ConversationStore(), []);
  useEffect(() => () => store.dispose(), [store]);
  const [owners, setOwners] = useState<Map<string, string>>(new Map());
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  // Running tasks, and the moment each last changed: an approval's request and answer both touch the task.
  const runningKey = Object.values(tasks)
    .filter((task) => task.has_in_progress_chat && !task.archived_at)
    .map((task) => `${task.id}@${task.updated_at}@${task.status}`)
    .sort()
    .join(",");
  useEffect(() => {
    let live = true;
    const ids = runningKey ? runningKey.split(",").map((k) => k.split("@")[0]!) : [];
    void (async () => {
      const found = new Map<string, string>();
      await Promise.all(
        ids.map(async (taskId) => {
          try {
            for (const chat of await chats.ofTask(taskId)) {
              const processes = await processApi.ofChat(chat.id);
              for (const p of processes) if (p.status === "running" && p.run_reason === "codingagent") found.set(p.id, taskId);
            }
          } catch {
            // A task deleted meanwhile has nothing to answer.
          }
        }),
      );
      if (!live) return;
      setOwners(found);
      store.watch([...found.keys()]);
    })();
    return () => {
      live = false;
    };
  }, [runningKey, store]);

  const docs = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const pending = pendingApprovals(docs).filter((p) => owners.has(p.processId));

  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent | KeyboardEvent) => {
      if (e instanceof KeyboardEvent ? e.key === "Escape" : !box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", close);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", close);
    };
  }, [open]);

  if (pending.length === 0) return null;
  return (
    <div className="approvals-indicator" ref={box}>
      <button className="attention-button" aria-expanded={open} onClick={() => setOpen((o) => !o)} data-testid="pending-approvals">
        {t("approvals.count", { count: pending.length })}
      </button>
      {open && (
        <ul className="approvals-list" aria-label={t("approvals.title")}>
          {pending.map((p) => {
            const taskId = owners.get(p.processId)!;
            const type = p.entry.entry_type;
            return (
              <li key={p.approvalId}>
                <Link href={`/tasks/${taskId}`} onClick={() => setOpen(false)}>
                  <strong>{tasks[taskId]?.title ?? taskId}</strong>
                  <span className="muted">
                    {type.type === "tool_use" ? type.tool_name : ""} {p.entry.content}
                  </span>
                </Link>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
