import { describe, expect, it } from "vitest";
import { environmentVerdict, missingPrograms } from "./environment";

describe("missingPrograms and the verdict", () => {
  it.each([
    [true, true, [], { key: "env.allPresent" }],
    [false, true, ["git"], { key: "env.oneMissing", name: "git" }],
    [true, false, ["npx"], { key: "env.oneMissing", name: "npx" }],
    [false, false, ["git", "npx"], { key: "env.bothMissing" }],
  ])("git %s, npx %s", (git, npx, missing, verdict) => {
    const found = missingPrograms({ git_installed: git }, { npx_installed: npx });
    expect(found).toEqual(missing);
    expect(environmentVerdict(found!)).toEqual(verdict);
  });
  it("says nothing while an answer is out", () => {
    expect(missingPrograms(undefined, { npx_installed: true })).toBeNull();
    expect(missingPrograms({ git_installed: true }, undefined)).toBeNull();
  });
});
