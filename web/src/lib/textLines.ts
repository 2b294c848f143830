/** Where the one-based line begins in the text; past the last line, the text's end. */
export function lineOffset(text: string, line: number): number {
  let at = 0;
  for (let n = 1; n < line; n++) {
    const next = text.indexOf("\n", at);
    if (next < 0) return text.length;
    at = next + 1;
  }
  return at;
}

/** The one-based line the editor opens a plan step at: the line after its zero-based step line. */
export const stepEditorLine = (planLineStart: number) => planLineStart + 1;
