import { describe, expect, it } from "vitest";
import { createPerChoice, createRemaining, destination, madeFor, profileKey, profilesOf, taskPath, type Created } from "./newTask";
import type { ExecutorProfileId } from "../api/types";

describe("profilesOf", () => {
  it.each([
    [[{ executor: "CLAUDE_CODE", variant: "" }], [{ executor: "CLAUDE_CODE" }]],
    [
      [
        { executor: "CLAUDE_CODE", variant: "" },
        { executor: "CLAUDE_CODE", variant: "PLAN" },
        { executor: "CODEX", variant: "" },
      ],
      [{ executor: "CLAUDE_CODE" }, { executor: "CLAUDE_CODE", variant: "PLAN" }, { executor: "CODEX" }],
    ],
    // The same configuration chosen twice makes one task.
    [
      [
        { executor: "CODEX", variant: "HIGH" },
        { executor: "CODEX", variant: "HIGH" },
      ],
      [{ executor: "CODEX", variant: "HIGH" }],
    ],
    // Nothing chosen: one task, with the configured default.
    [[], [null]],
    [[{ executor: "", variant: "" }], [null]],
  ])("%j", (choices, expected) => {
    expect(profilesOf(choices)).toEqual(expected);
  });
});

describe("createPerChoice", () => {
  const profiles = [{ executor: "CLAUDE_CODE" }, { executor: "CODEX" }, { executor: "GEMINI" }];
  it.each([
    ["every post answers", [], 3, false],
    ["the second fails: the first stays made, the third is not posted", [1], 1, true],
    ["the first fails", [0], 0, true],
  ])("%s", async (_name, failing, madeCount, failed) => {
    const posted: string[] = [];
    const out = await createPerChoice(profiles, async (p) => {
      const i = posted.length;
      posted.push(p!.executor);
      if ((failing as number[]).includes(i)) throw new Error(`post ${i} failed`);
      return { task_id: `t${i}` };
    });
    expect(out.made).toHaveLength(madeCount);
    expect(out.error !== undefined).toBe(failed);
    expect(posted).toEqual(profiles.slice(0, failed ? madeCount + 1 : 3).map((p) => p.executor));
  });
});

describe("destination", () => {
  it.each<[string, Created[], ReturnType<typeof destination>]>([
    ["a started chat is opened", [{ task_id: "a", chat_id: "c1" }, { task_id: "b", chat_id: "c2" }], { taskId: "a", chatId: "c1" }],
    ["tasks made without a start open the first task", [{ task_id: "a" }, { task_id: "b" }], { taskId: "a" }],
    ["the first started chat wins over an earlier task without one", [{ task_id: "a" }, { task_id: "b", chat_id: "c2" }], { taskId: "b", chatId: "c2" }],
    ["nothing made", [], null],
  ])("%s", (_name, made, expected) => {
    expect(destination(made)).toEqual(expected);
  });

  it("writes the task page's address", () => {
    expect(taskPath({ taskId: "t 1" })).toBe("/tasks/t%201");
    expect(taskPath({ taskId: "t", chatId: "c" })).toBe("/tasks/t?chat=c");
  });
});

describe("createRemaining", () => {
  const claude = { executor: "CLAUDE_CODE" };
  const second = { executor: "CLAUDE_CODE", variant: "SECOND" };
  const codex = { executor: "CODEX" };

  it("after a failed post, a retry posts only the configurations without a task, and gives one task per configuration", async () => {
    const posted: string[] = [];
    let failNext = false;
    const post = async (p: ExecutorProfileId | null) => {
      if (failNext) {
        failNext = false;
        throw new Error("500");
      }
      posted.push(profileKey(p));
      return { task_id: `t-${profileKey(p)}` };
    };
    const profiles = [claude, second, codex];
    // The second post fails.
    let calls = 0;
    const first = await createRemaining(profiles, new Map(), async (p) => {
      if (++calls === 2) failNext = true;
      return post(p);
    });
    expect(first.error).toBeInstanceOf(Error);
    expect(madeFor(profiles, first.made).map((m) => m.task_id)).toEqual([`t-${profileKey(claude)}`]);
    const retry = await createRemaining(profiles, first.made, post);
    expect(retry.error).toBeUndefined();
    expect(posted).toEqual([claude, second, codex].map(profileKey));
    expect(madeFor(profiles, retry.made)).toHaveLength(3);
    // A configuration taken out after the failure is not made, and leaves its task out of the destination.
    expect(madeFor([claude, codex], retry.made).map((m) => m.task_id)).toEqual([`t-${profileKey(claude)}`, `t-${profileKey(codex)}`]);
  });

  it.each([
    [{ executor: "CODEX", variant: "DEFAULT" }, { executor: "CODEX" }, true],
    [{ executor: "CODEX", variant: "HIGH" }, { executor: "CODEX" }, false],
    [null, null, true],
  ])("profileKey(%j) is profileKey(%j): %s", (a, b, same) => expect(profileKey(a) === profileKey(b)).toBe(same));
});
