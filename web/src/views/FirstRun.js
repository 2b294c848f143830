import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { put } from "../api";
import { useT } from "../i18n";
import { keys } from "../lib/queries";
import { Dialog, ErrorBanner } from "./common";
export const EDITORS = ["VS_CODE", "CURSOR", "WINDSURF", "INTELLI_J_I_D_E_A", "PY_CHARM", "WEB_STORM", "C_LION", "GO_LAND", "RUST_ROVER", "ZED", "XCODE", "CUSTOM"];
/** The first-run step the configuration flags still ask for, in the order they are asked. */
export function firstRunStep(config) {
    if (!config.disclaimer_acknowledged)
        return "disclaimer";
    if (!config.onboarding_acknowledged)
        return "onboarding";
    if (!config.telemetry_acknowledged)
        return "telemetry";
    return null;
}
export function FirstRun({ info }) {
    const t = useT();
    const client = useQueryClient();
    const config = info.config;
    const step = firstRunStep(config);
    const [agent, setAgent] = useState(config.executor_profile?.executor ?? Object.keys(info.executors)[0] ?? "");
    const [editor, setEditor] = useState(config.editor?.editor_type ?? "VS_CODE");
    const [share, setShare] = useState(config.analytics_enabled ?? true);
    const save = useMutation({
        mutationFn: (next) => put("/api/config", next),
        onSuccess: (saved) => client.setQueryData(keys.info, (old) => (old ? { ...old, config: saved } : old)),
    });
    if (!step)
        return null;
    const noop = () => { };
    if (step === "disclaimer") {
        return (_jsxs(Dialog, { title: t("firstRun.disclaimer.title"), onClose: noop, children: [_jsx("p", { children: t("firstRun.disclaimer.body") }), _jsx(ErrorBanner, { error: save.error }), _jsx("div", { className: "actions", children: _jsx("button", { className: "primary", "data-autofocus": true, disabled: save.isPending, onClick: () => save.mutate({ ...config, disclaimer_acknowledged: true }), children: t("firstRun.disclaimer.accept") }) })] }));
    }
    if (step === "onboarding") {
        return (_jsx(Dialog, { title: t("firstRun.onboarding.title"), onClose: noop, children: _jsxs("form", { onSubmit: (e) => {
                    e.preventDefault();
                    save.mutate({
                        ...config,
                        onboarding_acknowledged: true,
                        executor_profile: { executor: agent },
                        editor: { ...config.editor, editor_type: editor },
                    });
                }, children: [_jsxs("label", { children: [t("firstRun.onboarding.agent"), _jsx("select", { value: agent, onChange: (e) => setAgent(e.target.value), "data-autofocus": true, children: Object.keys(info.executors).map((name) => (_jsx("option", { value: name, children: name }, name))) })] }), _jsxs("label", { children: [t("firstRun.onboarding.editor"), _jsx("select", { value: editor, onChange: (e) => setEditor(e.target.value), children: EDITORS.map((name) => (_jsx("option", { value: name, children: name }, name))) })] }), _jsx(ErrorBanner, { error: save.error }), _jsx("div", { className: "actions", children: _jsx("button", { className: "primary", type: "submit", disabled: save.isPending, children: t("common.continue") }) })] }) }));
    }
    return (_jsxs(Dialog, { title: t("firstRun.telemetry.title"), onClose: noop, children: [_jsx("p", { children: t("firstRun.telemetry.body") }), _jsxs("label", { className: "check", children: [_jsx("input", { type: "checkbox", checked: share, onChange: (e) => setShare(e.target.checked) }), t("firstRun.telemetry.enable")] }), _jsx(ErrorBanner, { error: save.error }), _jsx("div", { className: "actions", children: _jsx("button", { className: "primary", "data-autofocus": true, disabled: save.isPending, onClick: () => save.mutate({ ...config, telemetry_acknowledged: true, analytics_enabled: share }), children: t("common.continue") }) })] }));
}
