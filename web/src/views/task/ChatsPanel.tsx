import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { useInfo } from "../../api";
import { Dialog, ErrorBanner } from "../common";
import { Link } from "wouter";
import { profileName } from "../../lib/names";
import type { ExecutorProfileId } from "../../api/types";
import { chats, keys, useChatTitle, type Chat } from "../../api";

function NewSubchat({ main, onClose, onCreated }: { main: Chat; onClose: () => void; onCreated: (id: string) => void }) {
  const t = useT();
  const info = useInfo();
  const client = useQueryClient();
  const [prompt, setPrompt] = useState("");
  const executors = info.data?.executors;
  const reviewer = (info.data?.config.reviewer_profile as ExecutorProfileId | null | undefined) ?? null;
  const create = useMutation({
    mutationFn: () => chats.addReviewer(main.id, prompt),
    onSuccess: (answer) => {
      void client.invalidateQueries({ queryKey: keys.chats(main.task_id) });
      onCreated(answer.chat.id);
      onClose();
    },
  });
  return (
    <Dialog title={t("chats.newTitle")} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (reviewer && prompt.trim()) create.mutate();
        }}
      >
        <label>
          {t("chats.role")}
          <select value="reviewer" onChange={() => undefined}>
            <option value="reviewer">{t("chats.role.reviewer")}</option>
          </select>
        </label>
        {reviewer ? (
          <>
            <p className="hint muted" data-testid="subchat-agent">
              {t("chats.agentFromSettings", { agent: profileName(reviewer, executors), fallback: profileName(info.data?.config.executor_profile, executors) })}
            </p>
            <label>
              {t("chats.prompt")}
              <textarea rows={5} value={prompt} onChange={(e) => setPrompt(e.target.value)} data-autofocus required />
            </label>
          </>
        ) : (
          // The server refuses sub-chats until a reviewer agent is chosen: say so instead of offering it.
          <p className="hint" role="note" data-testid="subchat-needs-reviewer">
            {t("chats.needsReviewer", { field: t("settings.f.reviewer_profile") })}{" "}
            <Link href="~/settings" onClick={onClose}>
              {t("chats.openSettings")}
            </Link>
          </p>
        )}
        <ErrorBanner error={create.error} />
        <div className="actions">
          <button type="button" onClick={onClose} data-autofocus={reviewer ? undefined : true}>
            {t("common.cancel")}
          </button>
          {reviewer && (
            <button type="submit" className="primary" disabled={!prompt.trim() || create.isPending}>
              {t("chats.create")}
            </button>
          )}
        </div>
      </form>
    </Dialog>
  );
}

/**
 * One chat of the list, named by the title its start gave it (the plan step it
 * runs), else by the step of the task's plan that names it, else by its role.
 */
function ChatEntry(props: { chat: Chat; stepTitle: string | undefined; selected: boolean; onSelect: (id: string) => void }) {
  const t = useT();
  const executors = useInfo().data?.executors;
  const c = props.chat;
  const title = useChatTitle(c.id) ?? props.stepTitle;
  const role = t(`chats.role.${c.chat_role}`);
  return (
    <button className="chat-item" aria-pressed={props.selected} onClick={() => props.onSelect(c.id)} data-testid="chat-item" data-chat-id={c.id}>
      <span data-testid="chat-title">{title ?? role}</span>
      {title && <span className="muted">{role}</span>}
      {c.executor_profile_id && <span className="badge">{profileName(c.executor_profile_id, executors)}</span>}
      {c.branch && <code className="muted branch">{c.branch}</code>}
    </button>
  );
}

/** The task's chats, main chats first with their sub-chats beneath them. */
export function ChatsPanel(props: {
  chats: readonly Chat[];
  selected: string | undefined;
  onSelect: (id: string) => void;
  /** The plan's step names by the chat each started. */
  stepTitles?: Readonly<Record<string, string>>;
}) {
  const t = useT();
  const [creatingFor, setCreatingFor] = useState<Chat | null>(null);
  const mains = props.chats.filter((c) => !c.main_chat_id);
  const subsOf = (id: string) => props.chats.filter((c) => c.main_chat_id === id);
  const entry = (c: Chat) => <ChatEntry chat={c} stepTitle={props.stepTitles?.[c.id]} selected={props.selected === c.id} onSelect={props.onSelect} />;
  return (
    <section className="panel" aria-labelledby="chats-heading">
      <div className="panel-head">
        <h2 id="chats-heading">{t("chats.title")}</h2>
      </div>
      {mains.length === 0 ? (
        <p className="muted">{t("chats.none")}</p>
      ) : (
        <ul className="chats">
          {mains.map((m) => (
            <li key={m.id}>
              {entry(m)}
              {subsOf(m.id).length > 0 && (
                <ul className="subchats">
                  {subsOf(m.id).map((s) => (
                    <li key={s.id}>{entry(s)}</li>
                  ))}
                </ul>
              )}
              <button className="link-button" onClick={() => setCreatingFor(m)}>
                {t("chats.newSubchat")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {creatingFor && <NewSubchat main={creatingFor} onClose={() => setCreatingFor(null)} onCreated={props.onSelect} />}
    </section>
  );
}
