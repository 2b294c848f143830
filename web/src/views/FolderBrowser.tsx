import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { filesystem, keys } from "../api";
import { useT } from "../i18n";
import { Dialog, ErrorBanner } from "./common";


function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const i = trimmed.lastIndexOf("/");
  return i <= 0 ? "/" : trimmed.slice(0, i);
}

/** Folder browser with repository discovery; calls onChoose with the chosen path. */
export function FolderBrowser(props: { start?: string; onChoose: (path: string) => void; onClose: () => void }) {
  const t = useT();
  const [path, setPath] = useState<string | undefined>(props.start || undefined);
  const [discover, setDiscover] = useState(false);
  const listing = useQuery({
    queryKey: keys.directory(path ?? ""),
    queryFn: () => filesystem.directory(path),
  });
  const current = listing.data?.current_path ?? path ?? "";
  const repos = useQuery({
    queryKey: keys.gitRepos(current),
    enabled: discover && !!current,
    queryFn: () => filesystem.gitRepos(current),
  });
  const entries = (listing.data?.entries ?? []).filter((e) => e.is_directory);
  return (
    <Dialog title={t("browser.title")} onClose={props.onClose} wide>
      <div className="row">
        <button type="button" onClick={() => setPath(parentOf(current))}>
          {t("browser.up")}
        </button>
        <code className="path" data-testid="browser-path">
          {current}
        </code>
        <button type="button" onClick={() => setDiscover(true)}>
          {t("projects.discover")}
        </button>
      </div>
      <ErrorBanner error={listing.error ?? repos.error} />
      <ul className="entries" aria-label={t("browser.title")}>
        {(discover && repos.data ? repos.data : entries).map((e) => (
          <li key={e.path}>
            <button type="button" className="entry" onClick={() => (e.is_git_repo ? props.onChoose(e.path) : setPath(e.path))}>
              {e.name}
              {e.is_git_repo && <span className="badge">{t("browser.repo")}</span>}
            </button>
          </li>
        ))}
      </ul>
      <div className="actions">
        <button type="button" onClick={props.onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" className="primary" onClick={() => props.onChoose(current)} disabled={!current}>
          {t("browser.choose")}
        </button>
      </div>
    </Dialog>
  );
}
