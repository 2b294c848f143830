import { jsxs as _jsxs, jsx as _jsx } from "react/jsx-runtime";
import { useEffect, useRef } from "react";
import { ApiError } from "../api";
import { useT } from "../i18n";
export function errorText(error) {
    if (error instanceof ApiError)
        return error.message;
    if (error instanceof Error)
        return error.message;
    return String(error);
}
export function ErrorBanner({ error }) {
    const t = useT();
    if (!error)
        return null;
    return (_jsxs("div", { className: "error", role: "alert", children: [_jsxs("strong", { children: [t("error.title"), ": "] }), errorText(error)] }));
}
/** A modal dialog on the native element: focus stays inside, Escape closes it. */
export function Dialog(props) {
    const ref = useRef(null);
    const { onClose } = props;
    useEffect(() => {
        const el = ref.current;
        if (!el)
            return;
        if (!el.open) {
            // The dialog's own focusing step honours the autofocus attribute (React
            // does not write it), so the marked field gets it before the dialog opens.
            el.querySelector("[data-autofocus]")?.setAttribute("autofocus", "");
            el.showModal();
        }
        const cancel = (e) => {
            e.preventDefault();
            onClose();
        };
        el.addEventListener("cancel", cancel);
        return () => el.removeEventListener("cancel", cancel);
    }, [onClose]);
    return (_jsxs("dialog", { ref: ref, className: props.wide ? "dialog wide" : "dialog", "aria-label": props.title, children: [_jsx("h2", { children: props.title }), props.children] }));
}
export function ConfirmDialog(props) {
    const t = useT();
    return (_jsxs(Dialog, { title: props.title, onClose: props.onClose, children: [_jsx("p", { children: props.text }), _jsx(ErrorBanner, { error: props.error }), _jsxs("div", { className: "actions", children: [_jsx("button", { type: "button", onClick: props.onClose, "data-autofocus": true, children: t("common.cancel") }), _jsx("button", { type: "button", className: "danger", disabled: props.busy, onClick: props.onConfirm, children: props.confirm })] })] }));
}
