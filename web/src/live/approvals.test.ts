import { describe, expect, it } from "vitest";
import { applyApprovalPatch, sortApprovals, type PendingApproval } from "./approvals";

const approval = (id: string, created_at = "2026-01-01T00:00:00Z"): PendingApproval => ({
  id,
  execution_process_id: `p-${id}`,
  task_id: `t-${id}`,
  task_title: `Task ${id}`,
  tool_name: "Bash",
  content: "rm -rf build",
  created_at,
  timeout_at: "2026-01-01T01:00:00Z",
});

describe("applyApprovalPatch", () => {
  it.each([
    ["a snapshot replaces the whole map", { b: approval("b") }, [{ op: "replace", path: "/", value: { approvals: { a: approval("a") } } }], ["a"]],
    ["an empty snapshot clears it", { a: approval("a") }, [{ op: "replace", path: "/", value: { approvals: {} } }], []],
    ["an addition adds one", { a: approval("a") }, [{ op: "add", path: "/approvals/b", value: approval("b") }], ["a", "b"]],
    ["a removal removes one", { a: approval("a"), b: approval("b") }, [{ op: "remove", path: "/approvals/a" }], ["b"]],
    ["other paths are left alone", { a: approval("a") }, [{ op: "add", path: "/entries/0", value: 1 }], ["a"]],
  ] as const)("%s", (_name, start, ops, ids) => {
    const next = applyApprovalPatch(start, ops as never);
    expect(Object.keys(next).sort()).toEqual(ids);
  });

  it("gives the same map for a removal of an approval it never had", () => {
    const map = { a: approval("a") };
    expect(applyApprovalPatch(map, [{ op: "remove", path: "/approvals/gone" }])).toBe(map);
  });

  it("keeps the other approvals' objects", () => {
    const map = { a: approval("a") };
    const next = applyApprovalPatch(map, [{ op: "add", path: "/approvals/b", value: approval("b") }]);
    expect(next.a).toBe(map.a);
  });
});

describe("sortApprovals", () => {
  it("puts the longest waiting first", () => {
    const map = { late: approval("late", "2026-01-01T00:05:00Z"), early: approval("early", "2026-01-01T00:01:00Z") };
    expect(sortApprovals(map).map((a) => a.id)).toEqual(["early", "late"]);
  });
});
