// An editor that would not open answers with a record of what went wrong: its
// words, a hint, and for a missing editor the address of its download page.

export interface EditorFailure {
  editor: string;
  message: string;
  help: string | null;
  /** Only a web address: anything else the record holds is not offered as a link. */
  installUrl: string | null;
}

const text = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

export function editorFailure(data: unknown): EditorFailure | null {
  if (!data || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  const message = text(d.message);
  if (!message || typeof d.error_type !== "string") return null;
  const url = text(d.install_url);
  let installUrl: string | null = null;
  if (url) {
    try {
      const parsed = new URL(url);
      if (parsed.protocol === "https:" || parsed.protocol === "http:") installUrl = parsed.href;
    } catch {
      installUrl = null;
    }
  }
  return { editor: text(d.editor_type) ?? "", message, help: text(d.help_text), installUrl };
}
