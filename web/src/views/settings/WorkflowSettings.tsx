import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useT } from "../../i18n";
import { keys, scopeTemplatesQuery, templates, useProjects, useWorkflows, workflows, type Template } from "../../api";
import { ConfirmDialog, Dialog, ErrorBanner } from "../common";


const GLOBAL = "";

function WorkflowView({ id, onClose }: { id: string; onClose: () => void }) {
  const t = useT();
  const detail = useQuery({ queryKey: keys.workflow(id), queryFn: () => workflows.get(id) });
  return (
    <Dialog title={detail.data?.name ?? id} onClose={onClose} wide>
      <ErrorBanner error={detail.error} />
      {detail.data && (
        <ol className="steps">
          {detail.data.steps.map((s, i) => (
            <li key={i}>
              <strong>{s.name}</strong>
              <pre className="instructions">{s.instructions}</pre>
            </li>
          ))}
        </ol>
      )}
      <div className="actions">
        <button type="button" onClick={onClose} data-autofocus>
          {t("common.close")}
        </button>
      </div>
    </Dialog>
  );
}

function Workflows({ scope }: { scope: string }) {
  const t = useT();
  const client = useQueryClient();
  const list = useWorkflows(scope);
  const [open, setOpen] = useState<string | null>(null);
  const sync = useMutation({
    mutationFn: () => workflows.sync(scope),
    // Every list of workflows, the task dialog's too, and every workflow shown.
    onSuccess: () => client.invalidateQueries({ queryKey: keys.allWorkflows }),
  });
  return (
    <section aria-labelledby="wf-title">
      <div className="page-head">
        <h3 id="wf-title">{t("settings.workflows.title")}</h3>
        <button type="button" disabled={sync.isPending} onClick={() => sync.mutate()}>
          {t("settings.workflows.sync")}
        </button>
      </div>
      {sync.data && <p role="status">{t("settings.workflows.synced", { ...sync.data })}</p>}
      <ErrorBanner error={list.error ?? sync.error} />
      {list.data && list.data.length === 0 && <p className="muted">{t("settings.workflows.none")}</p>}
      <ul className="plain list">
        {list.data?.map((w) => (
          <li key={w.id} className="row">
            <button type="button" className="link-button" onClick={() => setOpen(w.id)}>
              {w.name}
            </button>
            <span className="badge">{t(w.is_custom ? "settings.workflows.custom" : "settings.workflows.builtIn")}</span>
            {w.project_id ? <span className="badge">{t("settings.scope.project")}</span> : null}
          </li>
        ))}
      </ul>
      {open && <WorkflowView id={open} onClose={() => setOpen(null)} />}
    </section>
  );
}

type Editing = { template: Template | null };

function TemplateForm({ scope, editing, onClose }: { scope: string; editing: Editing; onClose: () => void }) {
  const t = useT();
  const client = useQueryClient();
  const current = editing.template;
  const [name, setName] = useState(current?.template_name ?? "");
  const [title, setTitle] = useState(current?.title ?? "");
  const [description, setDescription] = useState(current?.description ?? "");
  const save = useMutation({
    mutationFn: () => {
      const body = { template_name: name, title, description: description || null };
      if (current) return templates.update(current.id, body);
      return templates.create({ ...body, project_id: scope || null });
    },
    onSuccess: async () => {
      await client.invalidateQueries({ queryKey: keys.templates });
      onClose();
    },
  });
  return (
    <Dialog title={t(current ? "settings.templates.edit" : "settings.templates.new")} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save.mutate();
        }}
      >
        <label>
          {t("settings.templates.name")}
          <input value={name} onChange={(e) => setName(e.target.value)} required data-autofocus />
        </label>
        <label>
          {t("task.title")}
          <input value={title} onChange={(e) => setTitle(e.target.value)} required />
        </label>
        <label>
          {t("task.description")}
          <textarea rows={5} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <ErrorBanner error={save.error} />
        <div className="actions">
          <button type="button" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="primary" disabled={save.isPending}>
            {t("common.save")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function Templates({ scope }: { scope: string }) {
  const t = useT();
  const client = useQueryClient();
  const list = useQuery(scopeTemplatesQuery(scope));
  const [editing, setEditing] = useState<Editing | null>(null);
  const [removing, setRemoving] = useState<Template | null>(null);
  const remove = useMutation({
    mutationFn: templates.remove,
    onSuccess: async () => {
      await client.invalidateQueries({ queryKey: keys.templates });
      setRemoving(null);
    },
  });
  return (
    <section aria-labelledby="tpl-title">
      <div className="page-head">
        <h3 id="tpl-title">{t("settings.templates.title")}</h3>
        <button type="button" onClick={() => setEditing({ template: null })}>
          {t("settings.templates.new")}
        </button>
      </div>
      <ErrorBanner error={list.error} />
      {list.data && list.data.length === 0 && <p className="muted">{t("settings.templates.none")}</p>}
      <ul className="plain list">
        {list.data?.map((tpl) => (
          <li key={tpl.id} className="template" data-testid="template-row">
            <div>
              <strong>{tpl.template_name}</strong> <span className="muted">{tpl.title}</span>
            </div>
            <div className="row">
              <button type="button" aria-label={t("settings.templates.editOf", { name: tpl.template_name })} onClick={() => setEditing({ template: tpl })}>
                {t("projects.edit")}
              </button>
              <button type="button" className="danger" aria-label={t("settings.templates.deleteOf", { name: tpl.template_name })} onClick={() => setRemoving(tpl)}>
                {t("common.delete")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {editing && <TemplateForm scope={scope} editing={editing} onClose={() => setEditing(null)} />}
      {removing && (
        <ConfirmDialog
          title={t("settings.templates.deleteTitle")}
          text={t("settings.templates.deleteConfirm", { name: removing.template_name })}
          confirm={t("common.delete")}
          busy={remove.isPending}
          error={remove.error}
          onConfirm={() => remove.mutate(removing.id)}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

export default function WorkflowSettings() {
  const t = useT();
  const projects = useProjects();
  const [scope, setScope] = useState(GLOBAL);
  return (
    <div>
      <h2>{t("settings.section.workflows")}</h2>
      <label className="narrow">
        {t("settings.scope")}
        <select value={scope} onChange={(e) => setScope(e.target.value)}>
          <option value={GLOBAL}>{t("settings.scope.global")}</option>
          {projects.data?.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <Workflows key={`w-${scope}`} scope={scope} />
      <Templates key={`t-${scope}`} scope={scope} />
    </div>
  );
}
