import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { chats, streams, useBranches, useGitHubCheck } from "../../api";
import { gitActionError } from "./gitErrors";
import { useT } from "../../i18n";
import { orderBranches } from "../../lib/branches";
import { Dialog, ErrorBanner } from "../common";
import { filePath } from "./diffModel";
import type { BranchStatus, Chat, FileDiff } from "../../api/types";
import { useDiffStream } from "./useDiffStream";

type Action = "commit" | "merge" | "rebase" | "pr" | null;

export function GitPanel(props: { chat: Chat; projectId: string; status: BranchStatus | undefined; onChanged: () => void }) {
  const t = useT();
  const { chat, status } = props;
  const [action, setAction] = useState<Action>(null);
  const github = useGitHubCheck();
  const signedIn = github.data === "VALID";
  const close = () => setAction(null);
  const done = () => {
    setAction(null);
    props.onChanged();
  };

  const push = useMutation({ mutationFn: () => chats.push(chat.id), onSuccess: props.onChanged });
  const abort = useMutation({ mutationFn: () => chats.abortConflicts(chat.id), onSuccess: props.onChanged });

  const base = status?.base_branch_name ?? chat.base_branch;
  const conflicted = status?.conflicted_files ?? [];
  const merges = status?.merges ?? [];
  // A branch with no commit of its own has nothing a merge could bring (after a
  // squash merge the branch is moved onto the merge commit): git would refuse it.
  const nothingToMerge = status?.commits_ahead === 0;
  const mergeHint = merges.some((m) => m.type === "direct") ? t("work.git.alreadyMerged") : t("work.git.nothingToMerge");
  return (
    <section className="git-panel" aria-label={t("work.git.title")}>
      <div className="git-status" data-testid="branch-status">
        <span>
          <code>{chat.branch ?? "—"}</code> → <code>{base}</code>
        </span>
        {status && (
          <>
            {status.commits_ahead !== null && (
              <span className="badge" data-testid="ahead">{t("work.git.ahead", { count: status.commits_ahead })}</span>
            )}
            {status.commits_behind !== null && (
              <span className={`badge ${status.commits_behind ? "attention" : ""}`} data-testid="behind">
                {t("work.git.behind", { count: status.commits_behind })}
              </span>
            )}
            {status.remote_commits_ahead !== null && (
              <span className="badge">{t("work.git.remote", { ahead: status.remote_commits_ahead, behind: status.remote_commits_behind ?? 0 })}</span>
            )}
            {(status.uncommitted_count ?? 0) + (status.untracked_count ?? 0) > 0 && (
              <span className="badge attention">
                {t("work.git.uncommitted", { changed: status.uncommitted_count ?? 0, untracked: status.untracked_count ?? 0 })}
              </span>
            )}
            {merges.map((m) =>
              m.type === "direct" ? (
                <span key={m.id} className="badge running" data-testid="merged">
                  {t("work.git.merged", { branch: m.target_branch_name, sha: (m.merge_commit ?? "").slice(0, 7) })}
                </span>
              ) : (
                <a key={m.id} className="badge" href={m.pr_info.url} target="_blank" rel="noreferrer noopener">
                  {t("work.git.pr", { number: m.pr_info.number, status: t(`work.prStatus.${m.pr_info.status}`) })}
                </a>
              ),
            )}
          </>
        )}
      </div>
      {(conflicted.length > 0 || status?.is_rebase_in_progress) && (
        <div className="conflicts" role="alert" data-testid="conflicts">
          <strong>
            {status?.conflict_op ? t("work.git.conflictsOf", { op: t(`work.conflictOp.${status.conflict_op}`) }) : t("work.git.conflicts")}
          </strong>
          <ul>
            {conflicted.map((f) => (
              <li key={f}>
                <code>{f}</code>
              </li>
            ))}
          </ul>
          <ErrorBanner error={abort.error} />
          <button type="button" className="danger" onClick={() => abort.mutate()} disabled={abort.isPending}>
            {t("work.git.abort")}
          </button>
        </div>
      )}
      <div className="git-actions">
        <button type="button" onClick={() => setAction("commit")}>
          {t("work.git.commit")}
        </button>
        <button
          type="button"
          className="primary"
          onClick={() => setAction("merge")}
          disabled={nothingToMerge}
          aria-describedby={nothingToMerge ? "merge-hint" : undefined}
          data-testid="merge"
        >
          {t("work.git.merge")}
        </button>
        {nothingToMerge && (
          <span id="merge-hint" className="muted small" data-testid="merge-hint">
            {mergeHint}
          </span>
        )}
        <button type="button" onClick={() => setAction("rebase")}>
          {t("work.git.rebase")}
        </button>
        {signedIn ? (
          <>
            <button type="button" onClick={() => push.mutate()} disabled={push.isPending}>
              {push.isPending ? t("work.git.pushing") : t("work.git.push")}
            </button>
            <button type="button" onClick={() => setAction("pr")}>
              {t("work.git.createPr")}
            </button>
          </>
        ) : (
          <span className="muted small">{t("work.git.signInHint")}</span>
        )}
      </div>
      <ErrorBanner error={push.error} />
      {push.isSuccess && <p className="ok-note" role="status">{t("work.git.pushed")}</p>}
      {action === "commit" && <CommitDialog chat={chat} onClose={close} onDone={done} />}
      {action === "merge" && (
        <BranchActionDialog
          kind="merge"
          chat={chat}
          projectId={props.projectId}
          initial={base}
          refusal={nothingToMerge ? mergeHint : null}
          onClose={close}
          onDone={done}
          onFailed={props.onChanged}
        />
      )}
      {action === "rebase" && <BranchActionDialog kind="rebase" chat={chat} projectId={props.projectId} initial={base} onClose={close} onDone={done} onFailed={props.onChanged} />}
      {action === "pr" && <PrDialog chat={chat} base={base} onClose={close} onDone={done} />}
    </section>
  );
}

function CommitDialog(props: { chat: Chat; onClose: () => void; onDone: () => void }) {
  const t = useT();
  const uncommitted = useDiffStream(streams.diff(props.chat.id, "uncommitted"), 0);
  const [message, setMessage] = useState("");
  const [unchecked, setUnchecked] = useState<ReadonlySet<string>>(new Set());
  const paths = uncommitted.files.map((f: FileDiff) => filePath(f)).sort();
  const chosen = paths.filter((p) => !unchecked.has(p));
  const commit = useMutation({
    mutationFn: async () => {
      const result = await chats.commit(props.chat.id, message, chosen);
      if (!result.success) throw new Error(result.message);
      return result;
    },
    onSuccess: props.onDone,
  });
  return (
    <Dialog title={t("work.git.commitTitle")} onClose={props.onClose} wide>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          commit.mutate();
        }}
      >
        <label>
          {t("work.git.commitMessage")}
          <textarea value={message} onChange={(e) => setMessage(e.target.value)} rows={3} required data-autofocus />
        </label>
        <fieldset className="commit-files">
          <legend>{t("work.git.commitFiles")}</legend>
          {!uncommitted.done && <p>{t("common.loading")}</p>}
          <ErrorBanner error={uncommitted.error} />
          {uncommitted.done && paths.length === 0 && <p className="muted">{t("work.git.nothingToCommit")}</p>}
          {paths.map((p) => (
            <label key={p} className="check">
              <input
                type="checkbox"
                checked={!unchecked.has(p)}
                onChange={(e) =>
                  setUnchecked((u) => {
                    const next = new Set(u);
                    if (e.target.checked) next.delete(p);
                    else next.add(p);
                    return next;
                  })
                }
              />
              <code>{p}</code>
            </label>
          ))}
        </fieldset>
        <ErrorBanner error={commit.error} />
        <div className="actions">
          <button type="button" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={commit.isPending || chosen.length === 0 || !message.trim()}>
            {t("work.git.commit")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function BranchActionDialog(props: {
  kind: "merge" | "rebase";
  chat: Chat;
  projectId: string;
  initial: string;
  /** Why the action cannot go on as things stand now (merged meanwhile, say), or null. */
  refusal?: string | null;
  onClose: () => void;
  onDone: () => void;
  onFailed: () => void;
}) {
  const t = useT();
  const branches = useBranches(props.projectId);
  const [branch, setBranch] = useState(props.initial);
  const run = useMutation({
    mutationFn: () =>
      props.kind === "merge"
        ? chats.merge(props.chat.id, branch)
        : chats.rebase(props.chat.id, branch),
    onSuccess: props.onDone,
    // A stopped rebase leaves conflicts in the worktree: the status shows them.
    onError: props.onFailed,
  });
  const names = orderBranches(branches.data ?? []).map((b) => b.name).filter((n) => n !== props.chat.branch);
  if (!names.includes(props.initial)) names.unshift(props.initial);
  return (
    <Dialog title={props.kind === "merge" ? t("work.git.mergeTitle") : t("work.git.rebaseTitle")} onClose={props.onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!props.refusal) run.mutate();
        }}
      >
        <p className="muted">{props.kind === "merge" ? t("work.git.mergeText") : t("work.git.rebaseText")}</p>
        <label>
          {props.kind === "merge" ? t("work.git.targetBranch") : t("work.git.ontoBranch")}
          <select value={branch} onChange={(e) => setBranch(e.target.value)} data-autofocus>
            {names.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        {/* The branch can change while the dialog is open (a merge from another window): say so, and keep the action from being sent. */}
        {props.refusal && !run.isPending && (
          <p className="muted" role="status" data-testid="action-refused">
            {props.refusal}
          </p>
        )}
        <ErrorBanner error={gitActionError(run.error, t)} />
        <div className="actions">
          <button type="button" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={run.isPending || !!props.refusal}>
            {props.kind === "merge" ? t("work.git.mergeConfirm") : t("work.git.rebaseConfirm")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function PrDialog(props: { chat: Chat; base: string; onClose: () => void; onDone: () => void }) {
  const t = useT();
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [base, setBase] = useState(props.base);
  const create = useMutation({
    mutationFn: () => chats.pullRequest(props.chat.id, { title, body: body || null, base_branch: base || null }),
    onSuccess: props.onDone,
  });
  return (
    <Dialog title={t("work.git.createPr")} onClose={props.onClose} wide>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          create.mutate();
        }}
      >
        <label>
          {t("work.git.prTitle")}
          <input value={title} onChange={(e) => setTitle(e.target.value)} required data-autofocus />
        </label>
        <label>
          {t("work.git.prBody")}
          <textarea value={body} onChange={(e) => setBody(e.target.value)} rows={5} />
        </label>
        <label>
          {t("work.git.prBase")}
          <input value={base} onChange={(e) => setBase(e.target.value)} />
        </label>
        <ErrorBanner error={gitActionError(create.error, t)} />
        <div className="actions">
          <button type="button" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={create.isPending || !title.trim()}>
            {t("work.git.createPr")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
