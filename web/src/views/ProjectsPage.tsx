import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Link, useLocation } from "wouter";
import { projects as projectApi } from "../api";
import { useT } from "../i18n";
import { keys, useProjects } from "../api";
import type { Project } from "../api/types";
import { ConfirmDialog, Dialog, ErrorBanner } from "./common";
import { FolderBrowser } from "./FolderBrowser";
import { CopyFilePicker } from "../conversation/MentionPicker";
import { linesOf, listOf } from "../lib/lists";


function baseName(path: string): string {
  return path.replace(/\/+$/, "").split("/").pop() ?? "";
}

function ProjectForm(props: { project?: Project; onDone: (p: Project) => void; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const p = props.project;
  const [existing, setExisting] = useState(true);
  const [name, setName] = useState(p?.name ?? "");
  const [path, setPath] = useState(p?.git_repo_path ?? "");
  const [setup, setSetup] = useState(p?.setup_script ?? "");
  const [dev, setDev] = useState(p?.dev_script ?? "");
  const [cleanup, setCleanup] = useState(p?.cleanup_script ?? "");
  const [copyFiles, setCopyFiles] = useState(p?.copy_files ?? "");
  const [rules, setRules] = useState(linesOf(p?.rule_folders));
  const [browsing, setBrowsing] = useState(false);
  // Set once the user typed or picked a path: from then on it is theirs, whatever the name.
  const pathChosen = useRef(false);
  const choosePath = (next: string) => {
    pathChosen.current = next.trim() !== "";
    setPath(next);
  };

  // A new repository gets the suggested free path under the default location, until
  // the user chose one of their own.
  useEffect(() => {
    if (p || existing || !name.trim() || pathChosen.current) return;
    const timer = setTimeout(() => {
      projectApi.suggestPath(name.trim())
        .then((s) => {
          // A path typed while the suggestion was on its way wins over it.
          if (!pathChosen.current) setPath(s.path);
        })
        .catch(() => {});
    }, 250);
    return () => clearTimeout(timer);
  }, [name, existing, p]);

  const save = useMutation({
    mutationFn: () => {
      const scripts = {
        setup_script: setup || null,
        dev_script: dev || null,
        cleanup_script: cleanup || null,
        copy_files: copyFiles || null,
        rule_folders: listOf(rules),
      };
      // The update stores every setting from its body: the ones this form does not
      // show go back as they were, or a Save of a script would clear them.
      if (p)
        return projectApi.update(p.id, {
          name,
          git_repo_path: path,
          ...scripts,
          always_included_rules: p.always_included_rules,
          workflows_folder: p.workflows_folder,
        });
      return projectApi.create({
        name: name || baseName(path),
        icon: "",
        git_repo_path: path,
        use_existing_repo: existing,
        ...scripts,
        always_included_rules: null,
      });
    },
    onSuccess: (saved) => {
      void client.invalidateQueries({ queryKey: keys.projects });
      props.onDone(saved);
    },
  });

  return (
    <Dialog title={p ? t("projects.edit") : t("projects.add")} onClose={props.onClose} wide>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save.mutate();
        }}
      >
        {!p && (
          <fieldset className="choice">
            <label className="check">
              <input type="radio" name="kind" checked={existing} onChange={() => setExisting(true)} />
              {t("projects.existing")}
            </label>
            <label className="check">
              <input type="radio" name="kind" checked={!existing} onChange={() => setExisting(false)} />
              {t("projects.new")}
            </label>
          </fieldset>
        )}
        <label>
          {t("projects.path")}
          <span className="row">
            <input name="git_repo_path" value={path} onChange={(e) => choosePath(e.target.value)} required data-autofocus />
            <button type="button" onClick={() => setBrowsing(true)}>
              {t("projects.browse")}
            </button>
          </span>
        </label>
        <label>
          {t("projects.name")}
          <input name="name" value={name} placeholder={baseName(path)} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          {t("projects.setupScript")}
          <textarea rows={2} value={setup} onChange={(e) => setSetup(e.target.value)} />
        </label>
        <label>
          {t("projects.devScript")}
          <textarea rows={2} value={dev} onChange={(e) => setDev(e.target.value)} />
        </label>
        <label>
          {t("projects.cleanupScript")}
          <textarea rows={2} value={cleanup} onChange={(e) => setCleanup(e.target.value)} />
        </label>
        <label>
          {t("projects.copyFiles")}
          <input value={copyFiles} onChange={(e) => setCopyFiles(e.target.value)} />
        </label>
        {p && <CopyFilePicker projectId={p.id} value={copyFiles} onChange={setCopyFiles} />}
        <label>
          {t("projects.ruleFolders")}
          <textarea rows={2} value={rules} onChange={(e) => setRules(e.target.value)} />
        </label>
        <ErrorBanner error={save.error} />
        <div className="actions">
          <button type="button" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={save.isPending || !path}>
            {p ? t("common.save") : t("projects.create")}
          </button>
        </div>
      </form>
      {browsing && (
        <FolderBrowser
          start={path}
          onClose={() => setBrowsing(false)}
          onChoose={(chosen) => {
            choosePath(chosen);
            setBrowsing(false);
          }}
        />
      )}
    </Dialog>
  );
}

export default function ProjectsPage() {
  const t = useT();
  const client = useQueryClient();
  const [, navigate] = useLocation();
  const projects = useProjects();
  const [editing, setEditing] = useState<Project | "new" | null>(null);
  const [deleting, setDeleting] = useState<Project | null>(null);
  const remove = useMutation({
    mutationFn: (p: Project) => projectApi.remove(p.id),
    onSuccess: () => {
      setDeleting(null);
      void client.invalidateQueries({ queryKey: keys.projects });
    },
  });
  return (
    <section className="page">
      <div className="page-head">
        <h1>{t("projects.title")}</h1>
        <button className="primary" onClick={() => setEditing("new")}>
          {t("projects.add")}
        </button>
      </div>
      <ErrorBanner error={projects.error} />
      {projects.isLoading && <p>{t("common.loading")}</p>}
      {projects.data && projects.data.length === 0 && <p className="muted">{t("projects.empty")}</p>}
      <ul className="projects">
        {projects.data?.map((p) => (
          <li key={p.id} className="project">
            <Link href={`/projects/${p.id}`} className="project-name">
              {p.name}
            </Link>
            <code className="path">{p.git_repo_path}</code>
            <span className="row">
              <button onClick={() => setEditing(p)}>{t("projects.edit")}</button>
              <button className="danger" onClick={() => setDeleting(p)}>
                {t("common.delete")}
              </button>
            </span>
          </li>
        ))}
      </ul>
      {editing && (
        <ProjectForm
          project={editing === "new" ? undefined : editing}
          onClose={() => setEditing(null)}
          onDone={(saved) => {
            const created = editing === "new";
            setEditing(null);
            if (created) navigate(`/projects/${saved.id}`);
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={t("common.delete")}
          text={t("projects.deleteConfirm", { name: deleting.name, path: deleting.git_repo_path })}
          confirm={t("common.delete")}
          busy={remove.isPending}
          error={remove.error}
          onConfirm={() => remove.mutate(deleting)}
          onClose={() => setDeleting(null)}
        />
      )}
    </section>
  );
}
