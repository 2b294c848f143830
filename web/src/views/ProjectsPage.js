import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useEffect, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Link, useLocation } from "wouter";
import { del, get, post, put, qs } from "../api";
import { useT } from "../i18n";
import { keys, useProjects } from "../lib/queries";
import { ConfirmDialog, Dialog, ErrorBanner } from "./common";
import { FolderBrowser } from "./FolderBrowser";
function linesOf(value) {
    if (Array.isArray(value))
        return value.join("\n");
    return value ?? "";
}
function listOf(text) {
    const lines = text
        .split("\n")
        .map((s) => s.trim())
        .filter(Boolean);
    return lines.length ? lines.join("\n") : null;
}
function baseName(path) {
    return path.replace(/\/+$/, "").split("/").pop() ?? "";
}
function ProjectForm(props) {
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
    // A new repository gets the suggested free path under the default location.
    useEffect(() => {
        if (p || existing || !name.trim())
            return;
        const timer = setTimeout(() => {
            get(`/api/projects/suggest-path${qs({ baseName: name.trim() })}`)
                .then((s) => setPath(s.path))
                .catch(() => { });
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
            if (p)
                return put(`/api/projects/${p.id}`, { name, git_repo_path: path, ...scripts });
            return post("/api/projects", {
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
    return (_jsxs(Dialog, { title: p ? t("projects.edit") : t("projects.add"), onClose: props.onClose, wide: true, children: [_jsxs("form", { onSubmit: (e) => {
                    e.preventDefault();
                    save.mutate();
                }, children: [!p && (_jsxs("fieldset", { className: "choice", children: [_jsxs("label", { className: "check", children: [_jsx("input", { type: "radio", name: "kind", checked: existing, onChange: () => setExisting(true) }), t("projects.existing")] }), _jsxs("label", { className: "check", children: [_jsx("input", { type: "radio", name: "kind", checked: !existing, onChange: () => setExisting(false) }), t("projects.new")] })] })), _jsxs("label", { children: [t("projects.path"), _jsxs("span", { className: "row", children: [_jsx("input", { name: "git_repo_path", value: path, onChange: (e) => setPath(e.target.value), required: true, "data-autofocus": true }), _jsx("button", { type: "button", onClick: () => setBrowsing(true), children: t("projects.browse") })] })] }), _jsxs("label", { children: [t("projects.name"), _jsx("input", { name: "name", value: name, placeholder: baseName(path), onChange: (e) => setName(e.target.value) })] }), _jsxs("label", { children: [t("projects.setupScript"), _jsx("textarea", { rows: 2, value: setup, onChange: (e) => setSetup(e.target.value) })] }), _jsxs("label", { children: [t("projects.devScript"), _jsx("textarea", { rows: 2, value: dev, onChange: (e) => setDev(e.target.value) })] }), _jsxs("label", { children: [t("projects.cleanupScript"), _jsx("textarea", { rows: 2, value: cleanup, onChange: (e) => setCleanup(e.target.value) })] }), _jsxs("label", { children: [t("projects.copyFiles"), _jsx("input", { value: copyFiles, onChange: (e) => setCopyFiles(e.target.value) })] }), _jsxs("label", { children: [t("projects.ruleFolders"), _jsx("textarea", { rows: 2, value: rules, onChange: (e) => setRules(e.target.value) })] }), _jsx(ErrorBanner, { error: save.error }), _jsxs("div", { className: "actions", children: [_jsx("button", { type: "button", onClick: props.onClose, children: t("common.cancel") }), _jsx("button", { type: "submit", className: "primary", disabled: save.isPending || !path, children: p ? t("common.save") : t("projects.create") })] })] }), browsing && (_jsx(FolderBrowser, { start: path, onClose: () => setBrowsing(false), onChoose: (chosen) => {
                    setPath(chosen);
                    setBrowsing(false);
                } }))] }));
}
export function ProjectsPage() {
    const t = useT();
    const client = useQueryClient();
    const [, navigate] = useLocation();
    const projects = useProjects();
    const [editing, setEditing] = useState(null);
    const [deleting, setDeleting] = useState(null);
    const remove = useMutation({
        mutationFn: (p) => del(`/api/projects/${p.id}`),
        onSuccess: () => {
            setDeleting(null);
            void client.invalidateQueries({ queryKey: keys.projects });
        },
    });
    return (_jsxs("section", { className: "page", children: [_jsxs("div", { className: "page-head", children: [_jsx("h1", { children: t("projects.title") }), _jsx("button", { className: "primary", onClick: () => setEditing("new"), children: t("projects.add") })] }), _jsx(ErrorBanner, { error: projects.error }), projects.isLoading && _jsx("p", { children: t("common.loading") }), projects.data && projects.data.length === 0 && _jsx("p", { className: "muted", children: t("projects.empty") }), _jsx("ul", { className: "projects", children: projects.data?.map((p) => (_jsxs("li", { className: "project", children: [_jsx(Link, { href: `/projects/${p.id}`, className: "project-name", children: p.name }), _jsx("code", { className: "path", children: p.git_repo_path }), _jsxs("span", { className: "row", children: [_jsx("button", { onClick: () => setEditing(p), children: t("projects.edit") }), _jsx("button", { className: "danger", onClick: () => setDeleting(p), children: t("common.delete") })] })] }, p.id))) }), editing && (_jsx(ProjectForm, { project: editing === "new" ? undefined : editing, onClose: () => setEditing(null), onDone: (saved) => {
                    const created = editing === "new";
                    setEditing(null);
                    if (created)
                        navigate(`/projects/${saved.id}`);
                } })), deleting && (_jsx(ConfirmDialog, { title: t("common.delete"), text: t("projects.deleteConfirm", { name: deleting.name, path: deleting.git_repo_path }), confirm: t("common.delete"), busy: remove.isPending, error: remove.error, onConfirm: () => remove.mutate(deleting), onClose: () => setDeleting(null) }))] }));
}
