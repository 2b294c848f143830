// File mentions typed into a prompt: "@" at the start of the text or after white
// space, followed by the text searched for, up to the caret. Choosing a hit puts
// its path in place of the whole mention.

export interface Mention {
  /** Where the "@" stands. */
  start: number;
  /** Where the mention's word ends: the caret, or the end of a word it stands in. */
  end: number;
  query: string;
}

const blank = (c: string | undefined) => c !== undefined && /\s/.test(c);

/** The mention the caret stands in, or null; an "@" with nothing after it yet is none. */
export function mentionAt(text: string, caret: number): Mention | null {
  if (caret < 0 || caret > text.length) return null;
  let i = caret;
  while (i > 0 && !blank(text[i - 1]) && text[i - 1] !== "@") i--;
  if (i === 0 || text[i - 1] !== "@") return null;
  const start = i - 1;
  // An "@" inside a word (an e-mail address) mentions nothing.
  if (start > 0 && !blank(text[start - 1])) return null;
  let end = caret;
  while (end < text.length && !blank(text[end])) end++;
  const query = text.slice(start + 1, caret);
  if (!query.trim()) return null;
  return { start, end, query };
}

/** The text with the mention replaced by the path and one space, and where the caret goes. */
export function insertMention(text: string, mention: Mention, path: string): { text: string; caret: number } {
  const after = text.slice(mention.end);
  const spaced = after.startsWith(" ") ? "" : " ";
  const before = text.slice(0, mention.start) + path + spaced;
  return { text: before + after, caret: before.length + (spaced ? 0 : 1) };
}

/** The comma-separated file list with one more entry; an entry already there is not added again. */
export function addListEntry(list: string, entry: string): string {
  const entries = list.split(",").map((e) => e.trim()).filter(Boolean);
  if (entries.includes(entry)) return list;
  const trimmed = list.replace(/[\s,]+$/, "");
  return trimmed ? `${trimmed}, ${entry}` : entry;
}

/** The option the arrow keys move to: one down or up, wrapping round. */
export function nextOption(current: number, count: number, key: "ArrowDown" | "ArrowUp"): number {
  if (count === 0) return -1;
  if (current < 0) return key === "ArrowDown" ? 0 : count - 1;
  return (current + (key === "ArrowDown" ? 1 : count - 1)) % count;
}
