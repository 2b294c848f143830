import { describe, expect, it } from "vitest";
import { lineOffset, stepEditorLine } from "./textLines";

describe("lineOffset", () => {
  const text = "# Plan\n\n### [ ] One\nfirst\n### [ ] Two\n";
  it.each([
    [1, 0],
    [2, 7],
    [3, 8],
    [4, 20],
    [5, 26],
    [6, 38], // the empty line after the last line feed
    [9, 38], // past the end
    [0, 0],
  ])("line %s starts at %s", (line, offset) => {
    expect(lineOffset(text, line)).toBe(offset);
  });
  it("a text without line feeds has one line", () => {
    expect(lineOffset("abc", 1)).toBe(0);
    expect(lineOffset("abc", 2)).toBe(3);
  });
  it("a step whose line number is 2 opens at line 3, where its heading is", () => {
    expect(text.slice(lineOffset(text, stepEditorLine(2))).startsWith("### [ ] One")).toBe(true);
  });
});
