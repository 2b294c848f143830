import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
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

  // One home each: the routes in api/, the connections in live/stream.ts.
  it("name the server's routes only in api/ and open connections only in live/stream.ts", () => {
    const root = path.dirname(fileURLToPath(import.meta.url));
    const strays: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        const rel = path.relative(root, full).split(path.sep).join("/");
        if (entry.isDirectory()) walk(full);
        else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
          const text = readFileSync(full, "utf8");
          if (!rel.startsWith("api/") && /["'`]\/api\//.test(text)) strays.push(`${rel}: an /api path`);
          if (!["api/client.ts", "api/sse.ts"].includes(rel) && /\bfetch\(/.test(text)) strays.push(`${rel}: fetch`);
          if (rel !== "live/stream.ts" && /new (WebSocket|EventSource)\(/.test(text)) strays.push(`${rel}: a connection of its own`);
        }
      }
    };
    walk(root);
    expect(strays).toEqual([]);
  });
});
