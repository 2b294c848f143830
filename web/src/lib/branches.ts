import type { Branch } from "../api";

// A task's branch is named after its title and the first four hex digits of its
// id ("add-a-greeting-1f3a"), with a number after it when that name was taken.
const TASK_BRANCH = /-[0-9a-f]{4}(-\d+)?$/;

export const looksLikeTaskBranch = (name: string) => TASK_BRANCH.test(name);

/**
 * The branches to pick a base from: the repository's own first (the current
 * one leading, then the other local ones, then the remote-tracking ones), the
 * task branches after them; each group keeps the server's order (newest first).
 */
export function orderBranches<B extends Pick<Branch, "name" | "is_current" | "is_remote">>(branches: readonly B[]): B[] {
  const rank = (b: B) => (b.is_current ? 0 : looksLikeTaskBranch(b.name) ? 3 : b.is_remote ? 2 : 1);
  return branches
    .map((b, i) => ({ b, i }))
    .sort((x, y) => rank(x.b) - rank(y.b) || x.i - y.i)
    .map(({ b }) => b);
}
