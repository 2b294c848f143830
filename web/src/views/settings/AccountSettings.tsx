import { useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { auth, keys, projects, useGitHubCheck, useInfo, useSaveConfig, type GitHubRepository, type PollStatus } from "../../api";
import type { Config } from "../../api/types";
import { Dialog, ErrorBanner } from "../common";
import { setPath } from "./configForm";
import { signedInUser, type CloudTokens } from "../../lib/cloudSession";

/** The wait before the next poll: GitHub's interval, and five seconds more after a "slow down". */
export function nextPollDelay(intervalSeconds: number, status: PollStatus): number {
  return (Math.max(1, intervalSeconds) + (status === "SLOW_DOWN" ? 5 : 0)) * 1000;
}

function DeviceFlow({ onDone }: { onDone: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const start = useMutation({ mutationFn: auth.deviceStart });
  const [failure, setFailure] = useState<unknown>(null);
  const [expired, setExpired] = useState(false);
  const flow = start.data;
  useEffect(() => {
    if (!flow) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const deadline = Date.now() + flow.expires_in * 1000;
    const poll = async () => {
      if (stopped) return;
      if (Date.now() > deadline) {
        setExpired(true);
        return;
      }
      try {
        const status = await auth.devicePoll();
        if (stopped) return;
        if (status === "SUCCESS") {
          await client.invalidateQueries({ queryKey: keys.info });
          await client.invalidateQueries({ queryKey: keys.githubCheck });
          onDone();
          return;
        }
        timer = setTimeout(poll, nextPollDelay(flow.interval, status));
      } catch (e) {
        if (!stopped) setFailure(e);
      }
    };
    timer = setTimeout(poll, nextPollDelay(flow.interval, "AUTHORIZATION_PENDING"));
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [flow, client, onDone]);

  const begin = () => {
    setExpired(false);
    setFailure(null);
    start.mutate();
  };
  if (!flow) {
    return (
      <>
        <p className="muted">{t("settings.github.signedOut")}</p>
        <ErrorBanner error={start.error} />
        <button type="button" className="primary" disabled={start.isPending} onClick={begin}>
          {t("settings.github.signIn")}
        </button>
      </>
    );
  }
  return (
    <div className="device" data-testid="device-flow">
      <p>{t("settings.github.enterCode")}</p>
      <p className="user-code" data-testid="user-code">
        {flow.user_code}
      </p>
      <p>
        <a href={flow.verification_uri} target="_blank" rel="noreferrer" data-testid="verification-uri">
          {flow.verification_uri}
        </a>
      </p>
      {expired ? (
        <p role="alert">{t("settings.github.expired")}</p>
      ) : failure ? (
        <ErrorBanner error={failure} />
      ) : (
        <p role="status" className="muted">
          {t("settings.github.waiting")}
        </p>
      )}
      {(expired || failure !== null) && (
        <button type="button" onClick={begin}>
          {t("settings.github.retry")}
        </button>
      )}
    </div>
  );
}

function CreateFromGitHub({ repo, onClose }: { repo: GitHubRepository; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const [name, setName] = useState(repo.name);
  const create = useMutation({
    mutationFn: () =>
      projects.fromGitHub(repo, name),
    onSuccess: async () => {
      await client.invalidateQueries({ queryKey: keys.projects });
    },
  });
  return (
    <Dialog title={t("settings.github.createProject")} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          create.mutate();
        }}
      >
        <p>{repo.full_name}</p>
        <label>
          {t("projects.name")}
          <input value={name} onChange={(e) => setName(e.target.value)} required data-autofocus />
        </label>
        <ErrorBanner error={create.error} />
        {create.data && <p role="status">{t("settings.github.created", { name: create.data.name })}</p>}
        <div className="actions">
          <button type="button" onClick={onClose}>
            {t("common.close")}
          </button>
          {!create.data && (
            <button type="submit" className="primary" disabled={create.isPending}>
              {t("settings.github.createProject")}
            </button>
          )}
        </div>
      </form>
    </Dialog>
  );
}

function Repositories() {
  const t = useT();
  const [page, setPage] = useState(1);
  const repos = useQuery({
    queryKey: keys.githubRepositories(page),
    queryFn: () => auth.repositories(page),
    retry: false,
  });
  const [creating, setCreating] = useState<GitHubRepository | null>(null);
  return (
    <section aria-labelledby="repos-title">
      <h4 id="repos-title">{t("settings.github.repositories")}</h4>
      <ErrorBanner error={repos.error} />
      {repos.isLoading && <p>{t("common.loading")}</p>}
      {repos.data && repos.data.length === 0 && <p className="muted">{t("settings.github.noRepositories")}</p>}
      <ul className="plain list" data-testid="repositories">
        {repos.data?.map((r) => (
          <li key={r.id} className="template">
            <div>
              <strong>{r.full_name}</strong> {r.private && <span className="badge">{t("settings.github.private")}</span>}
              {r.description && <div className="muted">{r.description}</div>}
            </div>
            <button type="button" aria-label={t("settings.github.createFrom", { name: r.full_name })} onClick={() => setCreating(r)}>
              {t("settings.github.createProject")}
            </button>
          </li>
        ))}
      </ul>
      <div className="row">
        {page > 1 && (
          <button type="button" onClick={() => setPage(page - 1)}>
            {t("settings.github.previous")}
          </button>
        )}
        {repos.data && repos.data.length >= 50 && (
          <button type="button" onClick={() => setPage(page + 1)}>
            {t("settings.github.next")}
          </button>
        )}
      </div>
      {creating && <CreateFromGitHub repo={creating} onClose={() => setCreating(null)} />}
    </section>
  );
}

function GitHub({ config }: { config: Config }) {
  const t = useT();
  const save = useSaveConfig();
  const signedIn = typeof config.github === "object" && config.github !== null && (typeof (config.github as { oauth_token?: unknown }).oauth_token === "string" || typeof (config.github as { pat?: unknown }).pat === "string");
  const username = (config.github as { username?: string | null } | undefined)?.username;
  const check = useGitHubCheck(signedIn);
  const signOut = () => {
    let next = setPath(config, "github.oauth_token", null);
    next = setPath(next, "github.username", null);
    next = setPath(next, "github.primary_email", null);
    save.mutate(next);
  };
  return (
    <section aria-labelledby="gh-title" className="group-block">
      <h3 id="gh-title">{t("settings.github.title")}</h3>
      {signedIn ? (
        <>
          <p data-testid="github-status">
            {username ? t("settings.github.signedInAs", { name: username }) : t("settings.github.signedIn")}{" "}
            {check.data && <span className={check.data === "VALID" ? "badge running" : "badge failed"}>{t(check.data === "VALID" ? "settings.github.valid" : "settings.github.invalid")}</span>}
          </p>
          <ErrorBanner error={save.error ?? check.error} />
          <button type="button" onClick={signOut} disabled={save.isPending}>
            {t("settings.github.signOut")}
          </button>
          <Repositories />
        </>
      ) : (
        <DeviceFlow onDone={noop} />
      )}
    </section>
  );
}

// Signing in changes the configuration, which switches the section to the signed-in view.
const noop = () => {};

const VERIFIER = "orvanta.cloud.verifier";

function Cloud({ config }: { config: Config }) {
  const t = useT();
  const client = useQueryClient();
  const cloud = (config.cloud ?? {}) as CloudTokens;
  const { signedIn, user } = signedInUser(cloud);
  const initiate = useMutation({
    mutationFn: () => auth.initiate(`${window.location.origin}/settings/github`),
    onSuccess: (answer) => {
      sessionStorage.setItem(VERIFIER, answer.code_verifier);
      window.location.assign(answer.url);
    },
  });
  const exchange = useMutation({
    mutationFn: (code: string) => auth.exchange(code, sessionStorage.getItem(VERIFIER) ?? ""),
    onSettled: async () => {
      sessionStorage.removeItem(VERIFIER);
      window.history.replaceState(null, "", window.location.pathname);
      await client.invalidateQueries({ queryKey: keys.info });
    },
  });
  const signOut = useMutation({
    mutationFn: auth.signOut,
    onSuccess: () => client.invalidateQueries({ queryKey: keys.info }),
  });
  // The sign-in page sends the browser back here with the code.
  const handled = useRef(false);
  useEffect(() => {
    const code = new URLSearchParams(window.location.search).get("code");
    if (code && !handled.current && sessionStorage.getItem(VERIFIER)) {
      handled.current = true;
      exchange.mutate(code);
    }
  }, [exchange]);
  return (
    <section aria-labelledby="cloud-title" className="group-block">
      <h3 id="cloud-title">{t("settings.cloud.title")}</h3>
      <p data-testid="cloud-status">{signedIn && user ? t("cloud.signedInAs", { user }) : t(signedIn ? "settings.cloud.signedIn" : "settings.cloud.signedOut")}</p>
      <ErrorBanner error={initiate.error ?? exchange.error ?? signOut.error} />
      {exchange.isPending && <p role="status">{t("common.loading")}</p>}
      {signedIn ? (
        <button type="button" onClick={() => signOut.mutate()} disabled={signOut.isPending}>
          {t("settings.cloud.signOut")}
        </button>
      ) : (
        <button type="button" onClick={() => initiate.mutate()} disabled={initiate.isPending || !cloud.auth_url}>
          {t("settings.cloud.signIn")}
        </button>
      )}
      {!cloud.auth_url && <p className="muted hint">{t("settings.cloud.noService")}</p>}
    </section>
  );
}

export default function AccountSettings() {
  const t = useT();
  const info = useInfo();
  const config = info.data?.config;
  if (!config) return <ErrorBanner error={info.error} />;
  return (
    <div>
      <h2>{t("settings.section.accounts")}</h2>
      <GitHub config={config} />
      <Cloud config={config} />
    </div>
  );
}
