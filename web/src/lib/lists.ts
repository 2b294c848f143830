// The server keeps a project's lists (rule folders) as one text of entries
// separated by commas; its defaults put a line feed after each comma. The form
// edits them one per line.

/** The stored list, one entry per line. */
export function linesOf(value: string[] | string | null | undefined): string {
  const items = Array.isArray(value) ? value : (value ?? "").split(/[,\n]/);
  return items
    .map((s) => s.trim())
    .filter(Boolean)
    .join("\n");
}

/** The lines as the server reads them: entries joined by a comma and a line feed; no entry is null. */
export function listOf(text: string): string | null {
  const items = text
    .split(/[,\n]/)
    .map((s) => s.trim())
    .filter(Boolean);
  return items.length ? items.join(",\n") : null;
}
