import { readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// Vite resolves "./x" to x.js before x.ts: a compiled file left beside its
// source would be bundled instead of the source.
describe("web sources", () => {
  it("have no compiled JavaScript beside them", () => {
    const root = path.dirname(fileURLToPath(import.meta.url));
    const shadowing: string[] = [];
    const walk = (dir: string) => {
      const names = new Set(readdirSync(dir));
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        if (entry.isDirectory()) walk(path.join(dir, entry.name));
        else if (/\.jsx?$/.test(entry.name)) {
          const stem = entry.name.replace(/\.jsx?$/, "");
          if (names.has(`${stem}.ts`) || names.has(`${stem}.tsx`)) shadowing.push(path.relative(root, path.join(dir, entry.name)));
        }
      }
    };
    walk(root);
    expect(shadowing).toEqual([]);
  });
});
