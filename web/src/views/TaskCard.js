import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
import { memo } from "react";
import { useT } from "../i18n";
import { agentLabel } from "../lib/board";
import { TASK_STATUSES } from "../types";
// Memoised on the task object: the live map keeps every untouched task's
// object, so a patch to one task renders one card.
export const TaskCard = memo(function TaskCard({ task, actions }) {
    const t = useT();
    const agent = agentLabel(task);
    const count = task.actions_required_count ?? 0;
    return (_jsxs("article", { className: "card", "data-testid": "task-card", "data-task-id": task.id, "data-status": task.status, "aria-label": task.title, children: [_jsx("h3", { className: "card-title", children: task.title }), task.description && _jsx("p", { className: "card-desc", children: task.description }), _jsxs("div", { className: "markers", children: [agent && _jsx("span", { className: "badge", children: agent }), task.has_in_progress_chat && (_jsx("span", { className: "badge running", "data-testid": "running", children: t("card.running") })), task.last_chat_failed && _jsx("span", { className: "badge failed", children: t("card.failed") }), count > 0 && _jsx("span", { className: "badge attention", children: t("card.actionsRequired", { count }) })] }), _jsxs("div", { className: "card-actions", children: [task.archived_at ? (_jsx("button", { onClick: () => actions.unarchive(task), children: t("card.unarchive") })) : (_jsxs(_Fragment, { children: [!task.is_started && !task.has_in_progress_chat && (_jsx("button", { onClick: () => actions.start(task), children: t("card.start") })), _jsx("select", { "aria-label": t("card.status"), value: task.status, onChange: (e) => actions.setStatus(task, e.target.value), children: TASK_STATUSES.map((s) => (_jsx("option", { value: s, children: t(`status.${s}`) }, s))) }), _jsx("button", { onClick: () => actions.archive(task), children: t("card.archive") })] })), _jsx("button", { className: "danger", onClick: () => actions.remove(task), children: t("card.delete") })] })] }));
});
