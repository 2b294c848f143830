import { useEffect, useState, type FocusEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { Link } from "wouter";
import { keys, system } from "../api";
import { useT } from "../i18n";


const LIMIT = 8;
const DELAY_MS = 150;

/** The text after the user has stopped typing for a moment. */
function useSettled(text: string): string {
  const [settled, setSettled] = useState(text);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(text), DELAY_MS);
    return () => clearTimeout(timer);
  }, [text]);
  return settled;
}

/**
 * The search text the server gets: as typed, a leading blank included, or "" when
 * it is blank only, which asks for the most recently updated tasks.
 */
export const spotlightQuery = (text: string) => (text.trim() ? text : "");

/**
 * Tasks of every project whose title or project name holds the search text, as
 * the server's quick search finds them, most recently updated first; with the
 * box empty (but in use), the most recently updated tasks. The board beside it
 * filters its own cards at once.
 */
export function Spotlight({ text, open, onBlur }: { text: string; open: boolean; onBlur?: (e: FocusEvent) => void }) {
  const t = useT();
  const query = useSettled(spotlightQuery(text));
  const shown = open || !!text.trim();
  const results = useQuery({
    queryKey: keys.spotlight(query),
    enabled: shown,
    staleTime: 5_000,
    queryFn: () => system.spotlight(query, LIMIT),
  });
  if (!shown) return null;
  const latest = !query;
  const found = results.data?.results.filter((r) => r.type === "task") ?? [];
  return (
    <section className="spotlight" aria-label={t(latest ? "spotlight.latest" : "spotlight.heading")} data-testid="spotlight" onBlur={onBlur}>
      <h2>{t(latest ? "spotlight.latest" : "spotlight.heading")}</h2>
      {results.isFetching && found.length === 0 && <p className="muted">{t("spotlight.searching")}</p>}
      {results.isSuccess && found.length === 0 && <p className="muted">{latest ? t("spotlight.noTasks") : t("spotlight.none", { text: query })}</p>}
      {results.error && <p role="alert">{results.error.message}</p>}
      {found.length > 0 && (
        <ul>
          {found.map((r) => (
            <li key={r.id}>
              <Link href={`/tasks/${r.id}`}>{t("spotlight.result", { title: r.title, project: r.project_name })}</Link>{" "}
              <span className="badge">{t(`status.${r.status}`)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
