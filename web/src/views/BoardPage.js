import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { del, get, post, put, qs } from "../api";
import { useT } from "../i18n";
import { columnsOf, shortcutOf } from "../lib/board";
import { keys, useProjects } from "../lib/queries";
import { useTaskStream } from "../live/useTaskStream";
import { TASK_STATUSES } from "../types";
import { ConfirmDialog, ErrorBanner } from "./common";
import { CreateTaskDialog } from "./CreateTaskDialog";
import { TaskCard } from "./TaskCard";
import { Spotlight } from "./Spotlight";
// A column renders its newest cards first and more on request, so a board of
// thousands of tasks opens as fast as one of a few hundred.
const PAGE = 20;
function Column({ status, tasks, actions }) {
    const t = useT();
    const [limit, setLimit] = useState(PAGE);
    const shown = tasks.length > limit ? tasks.slice(0, limit) : tasks;
    return (_jsxs("section", { className: "column", "aria-labelledby": `col-${status}`, "data-testid": `column-${status}`, children: [_jsxs("h2", { id: `col-${status}`, children: [t(`status.${status}`), " ", _jsx("span", { className: "count", "data-testid": "column-count", children: tasks.length })] }), tasks.length === 0 && _jsx("p", { className: "muted", children: t("board.emptyColumn") }), shown.map((task) => (_jsx(TaskCard, { task: task, actions: actions }, task.id))), tasks.length > shown.length && (_jsx("button", { className: "more", onClick: () => setLimit((n) => n + PAGE * 4), children: t("board.showMore", { count: tasks.length - shown.length }) }))] }));
}
export function BoardPage({ projectId }) {
    const t = useT();
    const client = useQueryClient();
    const projects = useProjects();
    const project = projects.data?.find((p) => p.id === projectId);
    const { tasks, loaded } = useTaskStream(projectId);
    const [search, setSearch] = useState("");
    const [creating, setCreating] = useState(false);
    const [showArchived, setShowArchived] = useState(false);
    const [deleting, setDeleting] = useState(null);
    const searchRef = useRef(null);
    const archived = useQuery({
        queryKey: keys.archived(projectId),
        enabled: showArchived,
        queryFn: () => get(`/api/tasks/archived${qs({ project_id: projectId })}`),
    });
    const action = useMutation({
        mutationFn: (run) => run(),
        onSuccess: () => void client.invalidateQueries({ queryKey: keys.archived(projectId) }),
    });
    const run = action.mutate;
    const actions = useMemo(() => ({
        start: (task) => run(() => post(`/api/tasks/${task.id}/start`, task.default_executor_profile_id ? { executor_profile_id: task.default_executor_profile_id } : {})),
        setStatus: (task, status) => run(() => put(`/api/tasks/${task.id}`, { status })),
        archive: (task) => run(() => post(`/api/tasks/${task.id}/archive`)),
        unarchive: (task) => run(() => post(`/api/tasks/${task.id}/unarchive`)),
        remove: (task) => setDeleting(task),
    }), [run]);
    const remove = useMutation({
        mutationFn: (task) => del(`/api/tasks/${task.id}`),
        onSuccess: () => {
            setDeleting(null);
            void client.invalidateQueries({ queryKey: keys.archived(projectId) });
        },
    });
    const onKey = useCallback((e) => {
        const shortcut = shortcutOf(e);
        if (!shortcut || document.querySelector("dialog[open]"))
            return;
        e.preventDefault();
        if (shortcut === "create")
            setCreating(true);
        else
            searchRef.current?.focus();
    }, []);
    useEffect(() => {
        window.addEventListener("keydown", onKey);
        return () => window.removeEventListener("keydown", onKey);
    }, [onKey]);
    const columns = useMemo(() => columnsOf(tasks, search), [tasks, search]);
    return (_jsxs("section", { className: "page board-page", children: [_jsxs("div", { className: "page-head", children: [_jsx("h1", { children: project?.name ?? t("board.title") }), _jsx("input", { ref: searchRef, type: "search", className: "search", placeholder: t("board.search"), "aria-label": t("board.search"), "aria-keyshortcuts": "/", value: search, onChange: (e) => setSearch(e.target.value) }), _jsx("button", { onClick: () => setShowArchived((v) => !v), children: showArchived ? t("board.hideArchived") : t("board.showArchived") }), _jsx("button", { className: "primary", onClick: () => setCreating(true), "aria-keyshortcuts": "c", children: t("board.newTask") })] }), _jsx("p", { className: "muted hint", children: t("shortcuts.hint") }), _jsx(Spotlight, { text: search }), _jsx(ErrorBanner, { error: action.error ?? archived.error }), !loaded && _jsx("p", { children: t("common.loading") }), showArchived ? (_jsxs("section", { "aria-label": t("board.archived"), className: "archived", children: [_jsx("h2", { children: t("board.archived") }), archived.data?.length === 0 && _jsx("p", { className: "muted", children: t("board.emptyColumn") }), _jsx("div", { className: "archived-list", children: archived.data?.map((task) => _jsx(TaskCard, { task: task, actions: actions }, task.id)) })] })) : (_jsx("div", { className: "board", "data-testid": "board", children: TASK_STATUSES.map((status) => (_jsx(Column, { status: status, tasks: columns[status], actions: actions }, status))) })), creating && _jsx(CreateTaskDialog, { projectId: projectId, onClose: () => setCreating(false) }), deleting && (_jsx(ConfirmDialog, { title: t("card.delete"), text: t("card.deleteConfirm", { title: deleting.title }), confirm: t("common.delete"), busy: remove.isPending, error: remove.error, onConfirm: () => remove.mutate(deleting), onClose: () => setDeleting(null) }))] }));
}
