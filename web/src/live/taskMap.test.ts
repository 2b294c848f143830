import { describe, expect, it } from "vitest";
import type { Operation } from "fast-json-patch";
import { applyTaskPatch, tasksWithChatChanges, type TaskMap } from "./taskMap";
import type { Task } from "../api/types";

const task = (id: string, over: Partial<Task> = {}): Task => ({
  id,
  project_id: "p1",
  title: `Task ${id}`,
  description: null,
  status: "todo",
  parent_chat_id: null,
  created_at: `2026-01-0${id.length}T00:00:00Z`,
  updated_at: "2026-01-01T00:00:00Z",
  ...over,
});

const snapshot = (...tasks: Task[]): Operation[] => [
  { op: "replace", path: "/tasks", value: Object.fromEntries(tasks.map((x) => [x.id, x])) },
];

describe("applyTaskPatch", () => {
  it("a snapshot replaces the whole map, so a reconnection drops tasks deleted meanwhile", () => {
    let map: TaskMap = {};
    map = applyTaskPatch(map, snapshot(task("a"), task("b")));
    map = applyTaskPatch(map, snapshot(task("b", { status: "inreview" })));
    expect(Object.keys(map)).toEqual(["b"]);
    expect(map.b!.status).toBe("inreview");
  });

  it("add, replace and remove touch one task and keep every other task's object", () => {
    const start = applyTaskPatch({}, snapshot(task("a"), task("b")));
    const cases: { ops: Operation[]; check: (m: TaskMap) => void }[] = [
      { ops: [{ op: "add", path: "/tasks/c", value: task("c") }], check: (m) => expect(m.c!.title).toBe("Task c") },
      {
        ops: [{ op: "replace", path: "/tasks/a", value: task("a", { status: "inprogress", has_in_progress_chat: true }) }],
        check: (m) => expect(m.a!.status).toBe("inprogress"),
      },
      { ops: [{ op: "remove", path: "/tasks/a" }], check: (m) => expect(m.a).toBeUndefined() },
      { ops: [{ op: "replace", path: "/tasks/a/title", value: "Renamed" }], check: (m) => expect(m.a!.title).toBe("Renamed") },
    ];
    for (const { ops, check } of cases) {
      const next = applyTaskPatch(start, ops);
      check(next);
      expect(next).not.toBe(start);
      expect(next.b).toBe(start.b);
      expect(start.a!.title).toBe("Task a");
      expect(start.a!.status).toBe("todo");
    }
  });

  it("event entries and patches for unknown tasks leave the map itself unchanged", () => {
    const start = applyTaskPatch({}, snapshot(task("a")));
    const entries: Operation[] = [{ op: "add", path: "/entries/7", value: { db_op: "update", record: { type: "TASK", data: task("a", { title: "x" }) } } }];
    expect(applyTaskPatch(start, entries)).toBe(start);
    const unknownField = applyTaskPatch(start, [{ op: "replace", path: "/tasks/zz/title", value: "x" }]);
    expect(unknownField.zz).toBeUndefined();
    expect(unknownField.a).toBe(start.a);
  });

  it("reads escaped ids in the pointer", () => {
    const map = applyTaskPatch({}, [{ op: "add", path: "/tasks/a~1b~0c", value: task("a/b~c") }]);
    expect(Object.keys(map)).toEqual(["a/b~c"]);
  });
});

describe("tasksWithChatChanges", () => {
  const entry = (n: number, type: string, data: unknown): Operation => ({ op: "add", path: `/entries/${n}`, value: { db_op: "insert", record: { type, data } } });
  it.each<[string, Operation[], string[]]>([
    ["a chat made and another deleted, each task once", [entry(1, "CHAT", { id: "c1", task_id: "t1" }), entry(2, "CHAT", { id: "c1", task_id: "t1" }), entry(3, "DELETED_CHAT", { chat_id: "c2", task_id: "t2" })], ["t1", "t2"]],
    ["task and process entries are no chat change", [entry(1, "TASK", { id: "t1" }), entry(2, "EXECUTION_PROCESS", { chat_id: "c1" })], []],
    ["a deleted chat whose task is unknown names none", [entry(1, "DELETED_CHAT", { chat_id: "c2", task_id: null })], []],
    ["task patches and snapshots are not entries", [...snapshot(task("a")), { op: "replace", path: "/tasks/a", value: task("a") }], []],
  ])("%s", (_name, ops, expected) => expect(tasksWithChatChanges(ops)).toEqual(expected));
});
