import { describe, expect, it } from "vitest";
import { task } from "./taskFixture";
import { columnsOf, neighbourColumn, settleMoves, type PendingMove } from "./board";
import type { Task } from "../api/types";


describe("moving cards", () => {
  it("shows a pending move in its new column until the stream brings any change of the task", () => {
    const before = { a: task("a"), b: task("b", { status: "inreview" }) };
    const moves: Record<string, PendingMove> = { a: { status: "done", since: before.a.updated_at } };
    const ids = (m: Record<string, Task>, mv: Record<string, PendingMove>) =>
      Object.fromEntries(Object.entries(columnsOf(m, "", mv)).map(([s, ts]) => [s, ts.map((x) => x.id)]));
    expect(ids(before, moves)).toMatchObject({ todo: [], inreview: ["b"], done: ["a"] });

    // Nothing new about the task yet: the move stays, and an unrelated task's change keeps the same object.
    const unrelated = { ...before, b: { ...before.b, title: "renamed" } };
    expect(settleMoves(moves, unrelated)).toBe(moves);
    const overtaken = { ...before, a: { ...before.a, status: "todo" as const, updated_at: "2026-01-02T00:00:00Z" } };
    const answered: Record<string, PendingMove> = { a: { ...moves.a!, answered: true } };
    const cases: [string, Record<string, PendingMove>, Record<string, Task>][] = [
      ["the server took the move", moves, { ...before, a: { ...before.a, status: "done" } }],
      ["another change overtook it once the server answered", answered, overtaken],
      ["the task is gone", moves, { b: before.b }],
    ];
    for (const [why, mv, map] of cases) expect(settleMoves(mv, map), why).toEqual({});
  });

  it("keeps a move the server has not answered through a change made before it", () => {
    // Moved twice in a row: the stream brings the first move while the second is on its way.
    const before = { a: task("a", { status: "inreview" }) };
    const second: Record<string, PendingMove> = { a: { status: "cancelled", since: before.a.updated_at } };
    const first = { a: { ...before.a, status: "done" as const, updated_at: "2026-01-02T00:00:00Z" } };
    expect(settleMoves(second, first)).toBe(second);
    expect(settleMoves({ a: { ...second.a!, answered: true } }, first)).toEqual({});
    expect(settleMoves(second, { a: { ...first.a, status: "cancelled" } })).toEqual({});
  });

  it("finds the column beside a column, none past either end", () => {
    expect(neighbourColumn("todo", 1)).toBe("inprogress");
    expect(neighbourColumn("inreview", -1)).toBe("inprogress");
    expect(neighbourColumn("todo", -1)).toBeNull();
    expect(neighbourColumn("cancelled", 1)).toBeNull();
  });
});
