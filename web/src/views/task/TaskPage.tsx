import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Link } from "wouter";
import { useT } from "../../i18n";
import { agentLabel } from "../../lib/board";
import { useTaskStream } from "../../live/useTaskStream";
import { Composer } from "../../conversation/Composer";
import { Conversation } from "../../conversation/Conversation";
import { useConversation, useProcesses } from "../../conversation/hooks";
import { ErrorBanner } from "../common";
import { taskKeys, useChats, useTask } from "./api";
import { ChatsPanel } from "./ChatsPanel";
import { FilesPanel } from "./FilesPanel";
import { PlanPanel } from "./PlanPanel";

const DiffTab = lazy(() => import("../work/DiffTab"));
const ProcessesTab = lazy(() => import("../work/ProcessesTab"));
const TerminalTab = lazy(() => import("../work/TerminalTab"));

type Tab = "conversation" | "diff" | "processes" | "terminal";
const TABS: readonly Tab[] = ["conversation", "diff", "processes", "terminal"];

export default function TaskPage({ taskId }: { taskId: string }) {
  const t = useT();
  const client = useQueryClient();
  const loaded = useTask(taskId);
  const live = useTaskStream(loaded.data?.project_id);
  const task = live.tasks[taskId] ?? loaded.data;
  const chats = useChats(taskId);
  const [chosen, setChosen] = useState<string | undefined>();
  const [tab, setTab] = useState<Tab>("conversation");

  // The newest main chat unless the user picked one.
  const chatList = chats.data ?? [];
  const defaultChat = useMemo(() => {
    const mains = chatList.filter((c) => !c.main_chat_id);
    return (mains.length ? mains : chatList).reduce<(typeof chatList)[number] | undefined>((a, c) => (!a || c.created_at > a.created_at ? c : a), undefined);
  }, [chatList]);
  const chat = chatList.find((c) => c.id === chosen) ?? defaultChat;
  const chatId = chat?.id;

  const { processes } = useProcesses(chatId);
  const agentProcesses = useMemo(() => processes.filter((p) => p.run_reason === "codingagent" && !p.dropped), [processes]);
  const docs = useConversation(agentProcesses);

  // A run that starts or ends moves plan steps and may add chats.
  const statusKey = processes.map((p) => `${p.id}:${p.status}`).join(",");
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void client.invalidateQueries({ queryKey: taskKeys.plan(taskId) });
    void client.invalidateQueries({ queryKey: taskKeys.chats(taskId) });
    void client.invalidateQueries({ queryKey: taskKeys.context(taskId) });
  }, [statusKey, client, taskId]);
  // A task that was started elsewhere gets its first chat while the page is open.
  useEffect(() => {
    if (task?.has_in_progress_chat && chats.data && chats.data.length === 0) void client.invalidateQueries({ queryKey: taskKeys.chats(taskId) });
  }, [task?.has_in_progress_chat, chats.data, client, taskId]);

  if (loaded.error) return <ErrorBanner error={loaded.error} />;
  if (!task) return <p>{t("common.loading")}</p>;
  const agent = chat?.executor_profile_id?.executor ?? task.default_executor_profile_id?.executor;
  const running = processes.some((p) => p.status === "running");
  return (
    <div className="task-page">
      <header className="page-head task-head">
        <Link href={`/projects/${task.project_id}`} className="back">
          {t("task.back")}
        </Link>
        <h1 data-testid="task-title">{task.title}</h1>
        <span className={`badge status-${task.status}`} data-testid="task-status">
          {t(`status.${task.status}`)}
        </span>
        {agentLabel(task) && <span className="badge">{agentLabel(task)}</span>}
        {running && (
          <span className="badge running" data-testid="task-running">
            {t("card.running")}
          </span>
        )}
      </header>
      {task.description && <p className="task-desc">{task.description}</p>}
      <div className="task-grid">
        <aside className="task-side" aria-label={t("task.details")}>
          <PlanPanel taskId={taskId} selectedChat={chatId} onSelectChat={setChosen} />
          <ChatsPanel chats={chatList} selected={chatId} onSelect={setChosen} />
          <FilesPanel taskId={taskId} worktree={defaultChat?.container_ref} />
        </aside>
        <section className="task-main" aria-label={t("task.work")}>
          <div className="tabs" role="tablist" aria-label={t("task.work")}>
            {TABS.map((name) => (
              <button
                key={name}
                role="tab"
                id={`tab-${name}`}
                aria-selected={tab === name}
                aria-controls={`panel-${name}`}
                tabIndex={tab === name ? 0 : -1}
                onClick={() => setTab(name)}
                onKeyDown={(e) => {
                  if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
                  const next = TABS[(TABS.indexOf(tab) + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length]!;
                  setTab(next);
                  document.getElementById(`tab-${next}`)?.focus();
                }}
              >
                {t(`task.tab.${name}`)}
              </button>
            ))}
          </div>
          <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} className="tab-panel">
            {tab === "conversation" ? (
              chatId ? (
                <>
                  <Conversation processes={agentProcesses} docs={docs} />
                  <Composer chatId={chatId} agent={agent} processes={processes} />
                </>
              ) : (
                <p className="muted">{t("task.noChat")}</p>
              )
            ) : (
              <Suspense fallback={<p>{t("common.loading")}</p>}>
                {tab === "diff" && <DiffTab taskId={taskId} chatId={chatId} />}
                {tab === "processes" && <ProcessesTab taskId={taskId} chatId={chatId} />}
                {tab === "terminal" && <TerminalTab taskId={taskId} chatId={chatId} />}
              </Suspense>
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
