import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Link } from "wouter";
import { usePlural, useT } from "../../i18n";
import { ApiError } from "../../api";
import { useInfo } from "../../api";
import { profileName } from "../../lib/names";
import { useChatChanges, useProcesses, useProjectTasks } from "../../live/documents";
import { Composer } from "../../conversation/Composer";
import { Conversation } from "../../conversation/Conversation";
import { agentIsRunning } from "../../conversation/agentRun";
import { useConversation } from "../../conversation/hooks";
import { ErrorBanner } from "../common";
import { keys, useChats, usePlan, useTask } from "../../api";
import { waitingOf } from "../../lib/waiting";
import { focusWhenShown } from "../../lib/focus";
import { ChatsPanel } from "./ChatsPanel";
import { FilesPanel } from "./FilesPanel";
import { PlanPanel } from "./PlanPanel";

const DiffTab = lazy(() => import("../work/DiffTab"));
const ProcessesTab = lazy(() => import("../work/ProcessesTab"));
const TerminalTab = lazy(() => import("../work/TerminalTab"));

type Tab = "conversation" | "diff" | "processes" | "terminal";
const TABS: readonly Tab[] = ["conversation", "diff", "processes", "terminal"];

const kArrivalFocusWithin = 30_000;

export default function TaskPage({ taskId }: { taskId: string }) {
  const t = useT();
  const client = useQueryClient();
  const loaded = useTask(taskId);
  const info = useInfo();
  const live = useProjectTasks(loaded.data?.project_id);
  const task = live.tasks[taskId] ?? loaded.data;
  const chats = useChats(taskId);
  // A link may name the chat to open: the one a new task started, for one.
  const [chosen, setChosen] = useState<string | undefined>(() => new URLSearchParams(window.location.search).get("chat") ?? undefined);
  const [tab, setTab] = useState<Tab>("conversation");
  const plan = usePlan(taskId);
  const plural = usePlural();
  // An approval is answered in the conversation, a review made in the Changes tab.
  const goTo = (id: string, what: "approval" | "review") => {
    setChosen(id);
    setTab(what === "approval" ? "conversation" : "diff");
    document.getElementById(`tab-${what === "approval" ? "conversation" : "diff"}`)?.focus();
  };

  // The newest main chat unless the user picked one.
  const chatList = chats.data ?? [];
  const defaultChat = useMemo(() => {
    const mains = chatList.filter((c) => !c.main_chat_id);
    return (mains.length ? mains : chatList).reduce<(typeof chatList)[number] | undefined>((a, c) => (!a || c.created_at > a.created_at ? c : a), undefined);
  }, [chatList]);
  const chat = chatList.find((c) => c.id === chosen) ?? defaultChat;
  const stepTitles = useMemo(() => Object.fromEntries((plan.data?.steps ?? []).flatMap((s) => (s.chat_id ? [[s.chat_id, s.name]] : []))), [plan.data]);
  const chatId = chat?.id;

  // Arriving on the page (from a card, a link, a reload), the focus goes to the next
  // step rather than staying on the body: an approval to answer, a review to make, the
  // composer, or the plan's first step to start. Once, as soon as the page shows what
  // decides it; the user's own move of the focus wins.
  const arrival = useRef<{ done: boolean; stop?: () => void }>({ done: false });
  // An approval's card shows once its conversation has loaded, which a busy machine
  // may take a while to deliver; the user's own move of the focus still ends the wait.
  const settled = !!task && !!chats.data && (!!plan.data || !!plan.error);
  useEffect(() => {
    if (!settled || arrival.current.done) return;
    arrival.current.done = true;
    const waitsFor = task && waitingOf(task)?.kind;
    const find = (selector: string) => document.querySelector(".task-page")?.querySelector<HTMLElement>(selector);
    arrival.current.stop = focusWhenShown(() => {
      // The approval's card shows once its conversation has loaded: wait for it.
      if (waitsFor === "approval") return find('[data-testid="approval"] button.primary');
      if (waitsFor === "review") return find('[data-testid="task-waiting"] button');
      return find('[data-testid="composer-input"]') ?? find('[data-testid="start-step"]');
    }, kArrivalFocusWithin);
  }, [settled, task]);
  useEffect(() => () => arrival.current.stop?.(), []);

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
    void client.invalidateQueries({ queryKey: keys.plan(taskId) });
    void client.invalidateQueries({ queryKey: keys.chats(taskId) });
    void client.invalidateQueries({ queryKey: keys.context(taskId) });
  }, [statusKey, client, taskId]);
  // The chats and the plan follow the task, whatever the page read of them before:
  // read again on arrival (a start made since the last visit), whenever the task-list
  // stream tells of a chat of this task made or removed, and whenever the task's own
  // state moves (a start, an end, a move on the board).
  const refreshChats = useCallback(() => {
    void client.invalidateQueries({ queryKey: keys.chats(taskId) });
    void client.invalidateQueries({ queryKey: keys.plan(taskId) });
    void client.invalidateQueries({ queryKey: keys.context(taskId) });
  }, [client, taskId]);
  useEffect(refreshChats, [refreshChats]);
  useChatChanges(task?.project_id, taskId, refreshChats);
  const taskState = task ? `${task.status}:${!!task.has_in_progress_chat}:${!!task.is_started}:${task.updated_at}` : "";
  const seenState = useRef(taskState);
  useEffect(() => {
    if (seenState.current === taskState) return;
    const before = seenState.current;
    seenState.current = taskState;
    if (before) refreshChats();
  }, [taskState, refreshChats]);

  if (loaded.error && !task) {
    if (loaded.error instanceof ApiError && loaded.error.status === 404)
      return (
        <div className="task-page" data-testid="task-missing">
          <h1>{t("task.missing.title")}</h1>
          <p>{t("task.missing.text")}</p>
          <Link href="~/">{t("task.missing.back")}</Link>
        </div>
      );
    return <ErrorBanner error={loaded.error} />;
  }
  if (!task) return <p>{t("common.loading")}</p>;
  const profile = chat?.executor_profile_id ?? task.default_executor_profile_id ?? null;
  const running = agentIsRunning(processes);
  const finished = task.status === "done" || task.status === "cancelled";
  const waiting = waitingOf(task);
  const waitingChat = plan.data?.steps.find((s) => s.status === "ActionRequired" && s.chat_id)?.chat_id ?? undefined;
  return (
    <div className="task-page">
      <header className="page-head task-head">
        {/* This page is nested under its own path: "~" leaves it for the board's. */}
        <Link href={`~/projects/${task.project_id}`} className="back" data-testid="back-to-board">
          {t("task.back")}
        </Link>
        <h1 data-testid="task-title">{task.title}</h1>
        <span className={`badge status-${task.status}`} data-testid="task-status">
          {t(`status.${task.status}`)}
        </span>
        {task.default_executor_profile_id && <span className="badge">{profileName(task.default_executor_profile_id, info.data?.executors)}</span>}
        {running && (
          <span className="badge running" data-testid="task-running">
            {t("card.running")}
          </span>
        )}
      </header>
      {task.description && <p className="task-desc">{task.description}</p>}
      {waiting && (
        <p className="waiting-note" role="status" data-testid="task-waiting">
          {plural(`waiting.${waiting.kind}`, waiting.count)}{" "}
          {waitingChat && (
            <button className="link-button" onClick={() => goTo(waitingChat, waiting.kind)}>
              {t(waiting.kind === "approval" ? "waiting.goApproval" : "waiting.goReview")}
            </button>
          )}
        </p>
      )}
      <div className="task-grid">
        <aside className="task-side" aria-label={t("task.details")}>
          <PlanPanel taskId={taskId} selectedChat={chatId} onSelectChat={setChosen} finished={finished} running={!!task.has_in_progress_chat} onGoTo={goTo} />
          <ChatsPanel chats={chatList} selected={chatId} onSelect={setChosen} stepTitles={stepTitles} />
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
                  <Composer key={chatId} chatId={chatId} profile={profile} processes={processes} />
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
