import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { get, qs } from "../api";
import { useT } from "../i18n";
import { Dialog, ErrorBanner } from "./common";
function parentOf(path) {
    const trimmed = path.replace(/\/+$/, "");
    const i = trimmed.lastIndexOf("/");
    return i <= 0 ? "/" : trimmed.slice(0, i);
}
/** Folder browser with repository discovery; calls onChoose with the chosen path. */
export function FolderBrowser(props) {
    const t = useT();
    const [path, setPath] = useState(props.start || undefined);
    const [discover, setDiscover] = useState(false);
    const listing = useQuery({
        queryKey: ["fs", "dir", path ?? ""],
        queryFn: () => get(`/api/filesystem/directory${qs({ path })}`),
    });
    const current = listing.data?.current_path ?? path ?? "";
    const repos = useQuery({
        queryKey: ["fs", "repos", current],
        enabled: discover && !!current,
        queryFn: () => get(`/api/filesystem/git-repos${qs({ path: current })}`),
    });
    const entries = (listing.data?.entries ?? []).filter((e) => e.is_directory);
    return (_jsxs(Dialog, { title: t("browser.title"), onClose: props.onClose, wide: true, children: [_jsxs("div", { className: "row", children: [_jsx("button", { type: "button", onClick: () => setPath(parentOf(current)), children: t("browser.up") }), _jsx("code", { className: "path", "data-testid": "browser-path", children: current }), _jsx("button", { type: "button", onClick: () => setDiscover(true), children: t("projects.discover") })] }), _jsx(ErrorBanner, { error: listing.error ?? repos.error }), _jsx("ul", { className: "entries", "aria-label": t("browser.title"), children: (discover && repos.data ? repos.data : entries).map((e) => (_jsx("li", { children: _jsxs("button", { type: "button", className: "entry", onClick: () => (e.is_git_repo ? props.onChoose(e.path) : setPath(e.path)), children: [e.name, e.is_git_repo && _jsx("span", { className: "badge", children: t("browser.repo") })] }) }, e.path))) }), _jsxs("div", { className: "actions", children: [_jsx("button", { type: "button", onClick: props.onClose, children: t("common.cancel") }), _jsx("button", { type: "button", className: "primary", onClick: () => props.onChoose(current), disabled: !current, children: t("browser.choose") })] })] }));
}
