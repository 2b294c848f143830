import { lazy, Suspense, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { get, qs } from "../../api";
import { useT } from "../../i18n";
import type { Task } from "../../types";
import type { Chat } from "../work/model";

const DiffTab = lazy(() => import("../work/DiffTab"));
const ProcessesTab = lazy(() => import("../work/ProcessesTab"));
const TerminalTab = lazy(() => import("../work/TerminalTab"));

const TABS = [
  ["diff", "work.tab.diff"],
  ["processes", "work.tab.processes"],
  ["terminal", "work.tab.terminal"],
] as const;

// A bare page that mounts the work tabs for the task's newest chat.
export default function TaskPage({ taskId }: { taskId: string }) {
  const t = useT();
  const [tab, setTab] = useState<(typeof TABS)[number][0]>("diff");
  const task = useQuery({ queryKey: ["work", "task", taskId], queryFn: () => get<Task>(`/api/tasks/${taskId}`) });
  const chats = useQuery({ queryKey: ["work", "chats", taskId], queryFn: () => get<Chat[]>(`/api/chats${qs({ task_id: taskId })}`) });
  const chatId = [...(chats.data ?? [])].sort((a, b) => (a.created_at < b.created_at ? 1 : -1))[0]?.id;
  const Tab = tab === "diff" ? DiffTab : tab === "processes" ? ProcessesTab : TerminalTab;
  return (
    <>
      <h1>{task.data?.title ?? t("common.loading")}</h1>
      <div role="tablist" aria-label={task.data?.title ?? taskId} className="row">
        {TABS.map(([id, key]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
            {t(key)}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {chats.isSuccess && (
          <Suspense fallback={<p>{t("common.loading")}</p>}>
            <Tab taskId={taskId} chatId={chatId} />
          </Suspense>
        )}
      </div>
    </>
  );
}
