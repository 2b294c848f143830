import { describe, expect, it } from "vitest";
import { addListEntry, insertMention, mentionAt, nextOption } from "./mentions";

/** `|` marks the caret in the cases' texts. */
const at = (marked: string) => mentionAt(marked.replace("|", ""), marked.indexOf("|"));

describe("mentionAt", () => {
  it.each([
    ["@READ|", { start: 0, end: 5, query: "READ" }],
    ["look at @src/ma|", { start: 8, end: 15, query: "src/ma" }],
    ["line one\n@doc|", { start: 9, end: 13, query: "doc" }],
    // The caret inside a word: the whole word is the mention, the text up to the caret its query.
    ["@RE|ADME now", { start: 0, end: 7, query: "RE" }],
    ["a @b c @de|", { start: 7, end: 10, query: "de" }],
  ])("%j is a mention", (text, expected) => {
    expect(at(text)).toEqual(expected);
  });

  it.each([
    ["@|"], // nothing typed after the "@" yet
    ["mail me at a@b|"], // inside a word: an address
    ["@READ |"], // the caret left the mention
    ["plain text|"],
    ["@a b|"],
  ])("%j is none", (text) => {
    expect(at(text)).toBeNull();
  });
});

describe("insertMention", () => {
  it.each([
    ["Look at @READ", 8, 13, "README.md", "Look at README.md ", 18],
    ["@RE and more", 0, 3, "README.md", "README.md and more", 10],
    ["see @src/w\nnext", 4, 10, "src/widget.ts", "see src/widget.ts \nnext", 18],
  ])("%j with %s", (text, start, end, path, expected, caret) => {
    const out = insertMention(text, { start, end, query: text.slice(start + 1, end) }, path);
    expect(out).toEqual({ text: expected, caret });
  });
});

describe("addListEntry", () => {
  it.each([
    ["", ".env", ".env"],
    [".env", ".env.local", ".env, .env.local"],
    [".env,\n", "config/dev.json", ".env, config/dev.json"],
    [".env, secrets.json", "secrets.json", ".env, secrets.json"],
  ])("%j + %j", (list, entry, expected) => {
    expect(addListEntry(list, entry)).toBe(expected);
  });
});

describe("nextOption", () => {
  it.each([
    [0, 3, "ArrowDown", 1],
    [2, 3, "ArrowDown", 0],
    [0, 3, "ArrowUp", 2],
    [-1, 3, "ArrowUp", 2],
    [0, 0, "ArrowDown", -1],
  ] as const)("from %s of %s, %s", (current, count, key, expected) => {
    expect(nextOption(current, count, key)).toBe(expected);
  });
});
