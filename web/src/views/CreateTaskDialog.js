import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useEffect, useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { post, readEnvelope } from "../api";
import { useT } from "../i18n";
import { useBranches, useInfo, useTemplates, useWorkflows } from "../lib/queries";
import { Dialog, ErrorBanner } from "./common";
async function uploadImage(file) {
    const form = new FormData();
    form.append("image", file);
    const image = await readEnvelope(await fetch("/api/images/upload", { method: "POST", body: form }));
    return image.id;
}
export function CreateTaskDialog(props) {
    const t = useT();
    const info = useInfo();
    const branches = useBranches(props.projectId);
    const workflows = useWorkflows(props.projectId);
    const templates = useTemplates(props.projectId);
    const executors = info.data?.executors ?? {};
    const [title, setTitle] = useState("");
    const [description, setDescription] = useState("");
    const [workflow, setWorkflow] = useState("");
    const [agent, setAgent] = useState(info.data?.config.executor_profile?.executor ?? "");
    const [variant, setVariant] = useState("");
    const [branch, setBranch] = useState("");
    const [autoStart, setAutoStart] = useState(false);
    const [images, setImages] = useState([]);
    useEffect(() => {
        if (!workflow && workflows.data?.[0])
            setWorkflow(workflows.data[0].id);
    }, [workflow, workflows.data]);
    useEffect(() => {
        if (branch || !branches.data)
            return;
        const current = branches.data.find((b) => b.is_current) ?? branches.data[0];
        if (current)
            setBranch(current.name);
    }, [branch, branches.data]);
    const create = useMutation({
        mutationFn: async (start) => {
            const image_ids = await Promise.all(images.map(uploadImage));
            const profile = agent ? { executor: agent, ...(variant ? { variant } : {}) } : null;
            const body = {
                task: {
                    project_id: props.projectId,
                    title,
                    description: description || null,
                    parent_chat_id: null,
                    image_ids: image_ids.length ? image_ids : null,
                    workflow_id: workflow,
                    auto_start_next_step: autoStart,
                    default_executor_profile_id: profile,
                },
                base_branch: branch,
            };
            return post(start ? "/api/tasks/create-and-start-chat" : "/api/tasks", body);
        },
        onSuccess: () => props.onClose(),
    });
    const variants = Object.keys(executors[agent] ?? {}).filter((v) => v !== "DEFAULT");
    return (_jsx(Dialog, { title: t("board.newTask"), onClose: props.onClose, wide: true, children: _jsxs("form", { onSubmit: (e) => {
                e.preventDefault();
                const submitter = e.nativeEvent.submitter;
                create.mutate(submitter?.value === "start");
            }, children: [templates.data && templates.data.length > 0 && (_jsxs("label", { children: [t("task.template"), _jsxs("select", { defaultValue: "", onChange: (e) => {
                                const chosen = templates.data?.find((x) => x.id === e.target.value);
                                if (chosen) {
                                    setTitle(chosen.title);
                                    setDescription(chosen.description ?? "");
                                }
                            }, children: [_jsx("option", { value: "", children: t("task.noTemplate") }), templates.data.map((x) => (_jsx("option", { value: x.id, children: x.template_name }, x.id)))] })] })), _jsxs("label", { children: [t("task.title"), _jsx("input", { name: "title", value: title, onChange: (e) => setTitle(e.target.value), required: true, "data-autofocus": true })] }), _jsxs("label", { children: [t("task.description"), _jsx("textarea", { name: "description", rows: 4, value: description, onChange: (e) => setDescription(e.target.value) })] }), _jsxs("div", { className: "grid2", children: [_jsxs("label", { children: [t("task.workflow"), _jsx("select", { name: "workflow", value: workflow, onChange: (e) => setWorkflow(e.target.value), required: true, children: workflows.data?.map((w) => (_jsx("option", { value: w.id, children: w.name }, w.id))) })] }), _jsxs("label", { children: [t("task.baseBranch"), _jsx("select", { name: "base_branch", value: branch, onChange: (e) => setBranch(e.target.value), children: branches.data?.map((b) => (_jsx("option", { value: b.name, children: b.name }, `${b.is_remote}:${b.name}`))) })] }), _jsxs("label", { children: [t("task.agent"), _jsx("select", { name: "agent", value: agent, onChange: (e) => {
                                        setAgent(e.target.value);
                                        setVariant("");
                                    }, children: Object.keys(executors).map((name) => (_jsx("option", { value: name, children: name }, name))) })] }), _jsxs("label", { children: [t("task.variant"), _jsxs("select", { name: "variant", value: variant, onChange: (e) => setVariant(e.target.value), children: [_jsx("option", { value: "", children: t("task.defaultVariant") }), variants.map((v) => (_jsx("option", { value: v, children: v }, v)))] })] })] }), _jsxs("label", { className: "check", children: [_jsx("input", { type: "checkbox", checked: autoStart, onChange: (e) => setAutoStart(e.target.checked) }), t("task.autoStart")] }), _jsx("input", { type: "file", accept: "image/*", multiple: true, "aria-label": t("task.images"), onChange: (e) => setImages([...(e.target.files ?? [])]) }), _jsx(ErrorBanner, { error: create.error ?? workflows.error ?? branches.error }), _jsxs("div", { className: "actions", children: [_jsx("button", { type: "button", onClick: props.onClose, children: t("common.cancel") }), _jsx("button", { type: "submit", value: "create", disabled: create.isPending || !title || !workflow, children: t("task.create") }), _jsx("button", { type: "submit", value: "start", className: "primary", disabled: create.isPending || !title || !workflow, children: t("task.createAndStart") })] })] }) }));
}
