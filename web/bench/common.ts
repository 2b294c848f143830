/** Runs of each figure: ORVANTA_BENCH_RUNS, 9 by default. */
export const RUNS = Number(process.env.ORVANTA_BENCH_RUNS ?? "9");

/**
 * The builds of the page to measure: the server's own (no `dist`), or those named in
 * ORVANTA_BENCH_WEB_DISTS as "label=dir,label=dir" (a `vite build` of another
 * commit, say), each served in the server's stead; "server" names the server's own.
 */
export function served(): { label: string; dist?: string }[] {
  const named = (process.env.ORVANTA_BENCH_WEB_DISTS ?? "").split(",").filter(Boolean);
  if (named.length === 0) return [{ label: "the server's page" }];
  return named.map((entry) => {
    if (entry === "server") return { label: "the server's page" };
    const at = entry.indexOf("=");
    return at < 0 ? { label: entry, dist: entry } : { label: entry.slice(0, at), dist: entry.slice(at + 1) };
  });
}
