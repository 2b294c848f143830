import { describe, expect, it } from "vitest";
import { readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Vite resolves "./App" to App.js before App.tsx, so compiler output left beside a
// source would be bundled in its place and every later edit of the source ignored.
describe("the sources", () => {
  it("have no compiled .js file beside them", () => {
    const root = path.dirname(fileURLToPath(import.meta.url));
    const shadowing: string[] = [];
    const walk = (dir: string) => {
      const names = new Set(readdirSync(dir));
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (entry.name.endsWith(".js")) {
          const stem = entry.name.slice(0, -3);
          if (names.has(`${stem}.ts`) || names.has(`${stem}.tsx`)) shadowing.push(path.relative(root, full));
        }
      }
    };
    walk(root);
    expect(shadowing).toEqual([]);
  });
});
