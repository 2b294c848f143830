import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Link } from "wouter";
import { get, qs } from "../api";
import { useT } from "../i18n";
const LIMIT = 8;
const DELAY_MS = 150;
/** The text after the user has stopped typing for a moment. */
function useSettled(text) {
    const [settled, setSettled] = useState(text);
    useEffect(() => {
        const timer = setTimeout(() => setSettled(text), DELAY_MS);
        return () => clearTimeout(timer);
    }, [text]);
    return settled;
}
/**
 * Tasks of every project whose title or project name holds the search text, as
 * the server's quick search finds them; the board beside it filters its own
 * cards at once.
 */
export function Spotlight({ text }) {
    const t = useT();
    const query = useSettled(text.trim());
    const results = useQuery({
        queryKey: ["spotlight", query],
        enabled: query.length > 0,
        staleTime: 5_000,
        queryFn: () => get(`/api/spotlight${qs({ query, limit: LIMIT })}`),
    });
    if (!text.trim())
        return null;
    const found = results.data?.results.filter((r) => r.type === "task") ?? [];
    return (_jsxs("section", { className: "spotlight", "aria-label": t("spotlight.heading"), "data-testid": "spotlight", children: [_jsx("h2", { children: t("spotlight.heading") }), results.isFetching && found.length === 0 && _jsx("p", { className: "muted", children: t("spotlight.searching") }), results.isSuccess && found.length === 0 && _jsx("p", { className: "muted", children: t("spotlight.none", { text: query }) }), results.error && _jsx("p", { role: "alert", children: results.error.message }), found.length > 0 && (_jsx("ul", { children: found.map((r) => (_jsxs("li", { children: [_jsx(Link, { href: `/tasks/${r.id}`, children: t("spotlight.result", { title: r.title, project: r.project_name }) }), " ", _jsx("span", { className: "badge", children: t(`status.${r.status}`) })] }, r.id))) }))] }));
}
