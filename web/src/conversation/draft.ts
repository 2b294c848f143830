/**
 * Three-way merge of a draft text: `base` is what both sides last agreed on
 * (the text of the version the editor started from), `local` what the user has
 * typed since, `remote` what another window saved meanwhile. Both edits are
 * kept: when they touch separate parts of the base they are applied together;
 * when they overlap, the remote text is kept and the local edit's new text is
 * added after it, so nothing typed is ever lost.
 */
export function mergeDraft(base: string, local: string, remote: string): string {
  if (local === remote || remote === base) return local;
  if (local === base) return remote;
  const l = changeOf(base, local);
  const r = changeOf(base, remote);
  // Two insertions at one place are one overlapping edit: their order is unknown.
  const samePoint = l.start === r.start;
  if (!samePoint && l.end <= r.start) return local.slice(0, l.start + l.text.length) + base.slice(l.end, r.start) + r.text + base.slice(r.end);
  if (!samePoint && r.end <= l.start) return remote.slice(0, r.start + r.text.length) + base.slice(r.end, l.start) + l.text + base.slice(l.end);
  if (remote.includes(l.text)) return remote;
  const sep = remote.endsWith("\n") || remote === "" ? "" : "\n";
  return remote + sep + l.text;
}

/** The one region of `base` that `next` replaces: [start, end) of base, and the text put there. */
function changeOf(base: string, next: string): { start: number; end: number; text: string } {
  let start = 0;
  const max = Math.min(base.length, next.length);
  while (start < max && base[start] === next[start]) start++;
  let tail = 0;
  while (tail < max - start && base[base.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
  return { start, end: base.length - tail, text: next.slice(start, next.length - tail) };
}

/**
 * Whether this version of a draft is the emptying that follows a sent message
 * (the server marks it), rather than a user who cleared the text: a window that
 * holds text of its own keeps it whole then, since it was not part of what went out.
 */
export function emptiedBySend(draft: { version: number; sent_version?: number | null }): boolean {
  return draft.sent_version != null && draft.sent_version === draft.version;
}
