import { createContext, memo, useContext, useEffect, useReducer, useRef, useState } from "react";
import { useT } from "../i18n";
import { errorText } from "../views/common";
import { formatLeft, lateAnswerText, RUN_ENDED_REASON, secondsLeft } from "./approval";
import { approvals } from "../api/endpoints";
import { ApiError } from "../api/client";
import { focusWhenShown, onApprovalFocus, takeApprovalFocus } from "../lib/focus";
import { highlightCode, languageOf, onLanguageLoaded, renderMarkdown } from "./markdown";
import type { ActionType, FileChange, NormalizedEntry, ToolStatus } from "./types";
import { createdMeansUnfinished, diffRows, shownStatus } from "./toolRules";

/** Re-renders once a code language arrives, so blocks shown plain get their colours. */
function useLanguageRefresh() {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => onLanguageLoaded(bump), []);
}

export function Markdown({ text }: { text: string }) {
  useLanguageRefresh();
  // markdown-it runs with raw HTML disabled: whatever the agent wrote reaches the page as text.
  return <div className="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}

function extensionOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? "" : path.slice(dot + 1);
}

function Code({ text, lang }: { text: string; lang: string | null }) {
  useLanguageRefresh();
  const html = highlightCode(text, lang);
  return html === null ? (
    <pre className="code" tabIndex={0}>
      <code>{text}</code>
    </pre>
  ) : (
    <pre className="code hljs" tabIndex={0}>
      <code dangerouslySetInnerHTML={{ __html: html }} />
    </pre>
  );
}

/**
 * A unified diff, one coloured line each. Its line numbers are shown only where
 * they are the file's own: the hunk headers as written, and each line's numbers
 * beside it; a diff of two texts gets neither.
 */
export function UnifiedDiff({ diff, hasLineNumbers = false }: { diff: string; hasLineNumbers?: boolean }) {
  const rows = diffRows(diff, hasLineNumbers);
  return (
    <pre className={hasLineNumbers ? "diff numbered" : "diff"} data-testid="diff" data-line-numbers={hasLineNumbers} tabIndex={0}>
      {rows.map((row, i) => (
        <span key={i} className="dr">
          {hasLineNumbers && (
            <>
              <span className="ln" aria-hidden="true" data-testid="line-number">
                {row.old ?? ""}
              </span>
              <span className="ln" aria-hidden="true" data-testid="line-number">
                {row.new ?? ""}
              </span>
            </>
          )}
          <span className={`dl ${row.kind}`}>
            {row.text || " "}
            {"\n"}
          </span>
        </span>
      ))}
    </pre>
  );
}

function Change({ change, path }: { change: FileChange; path: string }) {
  const t = useT();
  switch (change.action) {
    case "edit":
      return <UnifiedDiff diff={change.unified_diff} hasLineNumbers={change.has_line_numbers} />;
    case "write":
      return <UnifiedDiff diff={change.content.replace(/\n$/, "").split("\n").map((l) => `+${l}`).join("\n")} />;
    case "delete":
      return <p className="muted">{t("conv.fileDeleted", { path })}</p>;
    case "rename":
      return <p className="muted">{t("conv.fileRenamed", { path: change.new_path })}</p>;
  }
}

function Output({ text }: { text: string }) {
  const t = useT();
  const lines = text.split("\n");
  const [all, setAll] = useState(lines.length <= 40);
  return (
    <>
      <pre className="output" data-testid="command-output" tabIndex={0}>
        {all ? text : lines.slice(0, 40).join("\n")}
      </pre>
      {!all && (
        <button className="link-button" onClick={() => setAll(true)}>
          {t("conv.showAllLines", { count: lines.length })}
        </button>
      )}
    </>
  );
}

function StatusBadge({ status }: { status: ToolStatus }) {
  const t = useT();
  const label = t(`conv.status.${status.status}`);
  return (
    <span className={`tool-status s-${status.status}`} data-testid="tool-status" data-status={status.status}>
      {label}
    </span>
  );
}

function ActionBody({ action }: { action: ActionType }) {
  const t = useT();
  switch (action.action) {
    case "file_edit":
      return (
        <>
          {action.changes.map((c, i) => (
            <Change key={i} change={c} path={action.path} />
          ))}
        </>
      );
    case "command_run": {
      const r = action.result;
      const exit = r?.exit_status;
      return (
        <>
          {r?.output ? <Output text={r.output} /> : null}
          {exit && (
            <p className={`exit ${(exit.type === "exit_code" ? exit.code === 0 : exit.success) ? "ok" : "bad"}`} data-testid="exit-status">
              {exit.type === "exit_code" ? t("conv.exitCode", { code: exit.code }) : exit.success ? t("conv.exitSuccess") : t("conv.exitFailure")}
            </p>
          )}
        </>
      );
    }
    case "todo_management":
      return (
        <ul className="todos">
          {action.todos.map((todo, i) => (
            <li key={i} className={`todo t-${todo.status}`}>
              <span aria-hidden="true">{todo.status === "completed" ? "☑" : todo.status === "in_progress" ? "◐" : "☐"}</span>{" "}
              <span className="sr-only">{t(`conv.todo.${todo.status === "completed" || todo.status === "in_progress" ? todo.status : "pending"}`)}: </span>
              {todo.content}
            </li>
          ))}
        </ul>
      );
    case "plan_presentation":
      return <Markdown text={action.plan} />;
    case "tool": {
      const args = action.arguments;
      const result = action.result;
      return (
        <>
          {args !== undefined && args !== null && (
            <details>
              <summary>{t("conv.arguments")}</summary>
              <Code text={JSON.stringify(args, null, 2)} lang="json" />
            </details>
          )}
          {result &&
            (result.type.type === "markdown" && typeof result.value === "string" ? (
              <Markdown text={result.value} />
            ) : (
              <Code text={JSON.stringify(result.value, null, 2)} lang="json" />
            ))}
        </>
      );
    }
    case "task_create":
      return <p>{action.description}</p>;
    default:
      return null;
  }
}

function actionTitle(t: ReturnType<typeof useT>, action: ActionType, toolName: string): string {
  switch (action.action) {
    case "file_read":
      return t("conv.read", { path: action.path });
    case "file_edit":
      // A whole new file is written, not edited.
      return action.changes.length > 0 && action.changes.every((c) => c.action === "write") ? t("conv.write", { path: action.path }) : t("conv.edit", { path: action.path });
    case "command_run":
      // Some agents report the command as it is displayed, between backticks.
      return /^`[^`]+`$/.test(action.command) ? action.command.slice(1, -1) : action.command;
    case "search":
      return t("conv.search", { query: action.query });
    case "web_fetch":
      return t("conv.fetch", { url: action.url });
    case "tool":
      return t("conv.tool", { name: action.tool_name });
    case "task_create":
      return t("conv.taskCreate");
    case "plan_presentation":
      return t("conv.plan");
    case "todo_management":
      return t("conv.todos");
    case "other":
      return action.description || toolName;
  }
}

export function Approval(props: { approvalId: string; processId: string; timeoutAt: string }) {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  const [denying, setDenying] = useState(false);
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const approve = useRef<HTMLButtonElement>(null);
  const { approvalId } = props;
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  // Chosen in the header's list of approvals: the answer is what the user came for.
  useEffect(() => {
    let stop = () => {};
    const asked = () => {
      if (!takeApprovalFocus(approvalId)) return;
      stop();
      stop = focusWhenShown(() => approve.current);
    };
    asked();
    const unsubscribe = onApprovalFocus(asked);
    return () => {
      unsubscribe();
      stop();
    };
  }, [approvalId]);
  const answer = async (approved: boolean) => {
    setBusy(true);
    setError(null);
    // The card goes once the answer shows: the focus goes on to the next question, or
    // else to the composer.
    const stop = focusWhenShown(() => {
      if (document.querySelector(`[data-approval-id="${CSS.escape(approvalId)}"]`)) return null;
      return document.querySelector<HTMLElement>('[data-testid="approval"] button.primary') ?? document.querySelector<HTMLElement>('[data-testid="composer-input"]');
    }, 15_000);
    try {
      const trimmed = reason.trim();
      await approvals.respond(approvalId, props.processId, approved ? { status: "approved" } : trimmed ? { status: "denied", reason: trimmed } : { status: "denied" });
    } catch (e) {
      stop();
      setError(e instanceof ApiError && e.status === 409 ? new Error(t(lateAnswerText(e.message))) : e);
      setBusy(false);
    }
  };
  const left = secondsLeft(props.timeoutAt, now);
  return (
    <div className="approval" role="group" aria-label={t("conv.approvalTitle")} data-testid="approval" data-approval-id={approvalId}>
      <p>
        <strong>{t("conv.approvalTitle")}</strong> <span className="muted" data-testid="time-left">{t("conv.timeLeft", { time: formatLeft(left) })}</span>
      </p>
      {denying ? (
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void answer(false);
          }}
        >
          <input aria-label={t("conv.denyReason")} placeholder={t("conv.denyReason")} value={reason} onChange={(e) => setReason(e.target.value)} autoFocus />
          <button type="submit" className="danger" disabled={busy}>
            {t("conv.denyConfirm")}
          </button>
          <button type="button" onClick={() => setDenying(false)} disabled={busy}>
            {t("common.cancel")}
          </button>
        </form>
      ) : (
        <div className="row">
          <button ref={approve} className="primary" disabled={busy} onClick={() => void answer(true)}>
            {t("conv.approve")}
          </button>
          <button className="danger" disabled={busy} onClick={() => setDenying(true)}>
            {t("conv.deny")}
          </button>
        </div>
      )}
      {error ? (
        <p className="error" role="alert">
          {t("conv.approvalFailed")} {errorText(error)}
        </p>
      ) : null}
    </div>
  );
}

/** The coding-agent runs still going: a tool call of one of them may still be at work. */
export const RunningProcesses = createContext<ReadonlySet<string>>(new Set());
/** The runs that failed or were stopped: a call of one of them that has no result never will. */
export const CutShortProcesses = createContext<ReadonlySet<string>>(new Set());

// Tools whose results the agents hand back to themselves alone: the entry
// holds the call (its path, pattern or address), never what it returned, so
// the card says whether the call may still be at work and that its result
// is not in the conversation.
const NO_RESULT = new Set<ActionType["action"]>(["file_read", "search", "web_fetch"]);

function ToolUse({ entry, processId }: { entry: NormalizedEntry & { entry_type: { type: "tool_use" } }; processId: string }) {
  const t = useT();
  const running = useContext(RunningProcesses).has(processId);
  const cutShort = useContext(CutShortProcesses).has(processId);
  const { action_type: action, tool_name } = entry.entry_type;
  const unreported = NO_RESULT.has(action.action) && entry.entry_type.status.status === "created";
  // Once its run has ended, a call that reports no result has ended too. A command
  // is as its result says.
  const status: ToolStatus = unreported && !running ? { status: "success" } : shownStatus(action, entry.entry_type.status);
  // A question still open when its run ended was never answered: nothing is left to
  // answer it for. The server tells the same when the run ended first.
  const endedFirst = status.status === "denied" && status.reason === RUN_ENDED_REASON;
  const unanswered = (status.status === "pending_approval" && !running) || endedFirst;
  // Still at work when its run failed or was stopped (a restart of the server, for one).
  const cut = !unanswered && !running && status.status === "created" && !unreported && cutShort && createdMeansUnfinished(action);
  const title = actionTitle(t, action, tool_name);
  const hasBody = action.action === "file_edit" || action.action === "command_run" || action.action === "todo_management" || action.action === "plan_presentation" || action.action === "tool" || action.action === "task_create";
  const isCommand = action.action === "command_run";
  return (
    <div className={`tool a-${action.action}`} data-testid="tool-use" data-action={action.action}>
      <div className="tool-head">
        <span className="tool-name">{tool_name}</span>
        {isCommand ? <code className="tool-title">{title}</code> : <span className="tool-title">{title}</span>}
        {isCommand && !running && !unanswered && !cut && status.status === "created" ? (
          // No exit status reached the conversation: the command's outcome is not known.
          <span className="tool-status s-created" data-testid="tool-status" data-status="pending">
            {t("conv.command.pending")}
          </span>
        ) : unanswered || cut ? (
          <span className="tool-status s-ended" data-testid="tool-status" data-status="ended">
            {t(unanswered ? "conv.status.ended" : "conv.status.cut")}
          </span>
        ) : (
          (status.status !== "created" || isCommand || unreported) && <StatusBadge status={status} />
        )}
      </div>
      {unreported && !running && (
        <p className="muted small" data-testid="no-result">
          {t("conv.resultNotKept")}
        </p>
      )}
      {status.status === "denied" && status.reason && !endedFirst ? <p className="denied-reason">{t("conv.deniedBecause", { reason: status.reason })}</p> : null}
      {unanswered && (
        <p className="muted small" data-testid="approval-ended">
          {t("conv.approvalEnded")}
        </p>
      )}
      {cut && (
        <p className="muted small" data-testid="tool-cut">
          {t("conv.toolCut")}
        </p>
      )}
      {status.status === "pending_approval" && !unanswered && <Approval approvalId={status.approval_id} processId={processId} timeoutAt={status.timeout_at} />}
      {hasBody && <ActionBody action={action} />}
    </div>
  );
}

/** One entry of the conversation, drawn by its type. */
export const EntryView = memo(function EntryView({ entry, processId }: { entry: NormalizedEntry; processId: string }) {
  const t = useT();
  const type = entry.entry_type;
  switch (type.type) {
    case "user_message":
      return (
        <div className="msg user" data-testid="user-message">
          <Markdown text={entry.content} />
        </div>
      );
    case "assistant_message":
      return (
        <div className="msg assistant" data-testid="assistant-message">
          <Markdown text={entry.content} />
        </div>
      );
    case "thinking":
      return (
        <details className="thinking" data-testid="thinking">
          <summary>{t("conv.thinking")}</summary>
          <Markdown text={entry.content} />
        </details>
      );
    case "tool_use":
      return <ToolUse entry={entry as NormalizedEntry & { entry_type: typeof type }} processId={processId} />;
    case "user_feedback":
      // What the agent was told when its run ended first is no answer of the user's.
      if (entry.content.trim() === RUN_ENDED_REASON)
        return (
          <div className="msg feedback" data-testid="user-feedback">
            <p className="muted">{t("conv.feedbackEnded", { tool: type.denied_tool })}</p>
          </div>
        );
      return (
        <div className="msg feedback" data-testid="user-feedback">
          <p className="muted">{t("conv.feedback", { tool: type.denied_tool })}</p>
          <p>{entry.content}</p>
        </div>
      );
    case "error_message":
      return (
        <div className="msg error-message" role="note" data-testid="error-message">
          <strong>{t("conv.error")}</strong> <span>{entry.content}</span>
        </div>
      );
    case "system_message":
      return (
        <div className="msg system" data-testid="system-message">
          {entry.content}
        </div>
      );
    case "loading":
      return null;
  }
});

export { Code, extensionOf, languageOf };
