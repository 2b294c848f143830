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
    const cases: [string, Record<string, Task>][] = [
      ["the server took the move", { ...before, a: { ...before.a, status: "done" } }],
      ["another change overtook it", { ...before, a: { ...before.a, status: "todo", updated_at: "2026-01-02T00:00:00Z" } }],
      ["the task is gone", { b: before.b }],
    ];
    for (const [why, map] of cases) expect(settleMoves(moves, map), why).toEqual({});
  });

  it("finds the column beside a column, none past either end", () => {
    expect(neighbourColumn("todo", 1)).toBe("inprogress");
    expect(neighbourColumn("inreview", -1)).toBe("inprogress");
    expect(neighbourColumn("todo", -1)).toBeNull();
    expect(neighbourColumn("cancelled", 1)).toBeNull();
  });
});
