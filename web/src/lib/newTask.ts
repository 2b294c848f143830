import type { ExecutorProfileId } from "../api/types";

/** One agent configuration chosen in the new-task dialog; variant "" is the agent's default. */
export interface AgentChoice {
  executor: string;
  variant: string;
}

/** One key per agent configuration: the same agent and variant, the same key. */
export function profileKey(p: ExecutorProfileId | null): string {
  return p ? `${p.executor}\u0000${p.variant && p.variant !== "DEFAULT" ? p.variant : ""}` : "";
}

/** The choices as the profiles the tasks are made with, each configuration once, in the order chosen. */
export function profilesOf(choices: readonly AgentChoice[]): (ExecutorProfileId | null)[] {
  const seen = new Set<string>();
  const out: (ExecutorProfileId | null)[] = [];
  for (const c of choices) {
    const key = `${c.executor}\u0000${c.variant}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c.executor ? { executor: c.executor, ...(c.variant ? { variant: c.variant } : {}) } : null);
  }
  return out.length ? out : [null];
}

/** What a creation route answers: a task alone, or a task whose chat was started. */
export interface Created {
  task_id: string;
  chat_id?: string;
}

/**
 * Posts once per chosen configuration, one after another, and answers what was
 * made. A failure stops the rest: what was made before it stays made, and is
 * handed over with the error.
 */
export async function createPerChoice(
  profiles: readonly (ExecutorProfileId | null)[],
  post: (profile: ExecutorProfileId | null) => Promise<Created>,
): Promise<{ made: Created[]; error?: unknown }> {
  const made: Created[] = [];
  for (const profile of profiles) {
    try {
      made.push(await post(profile));
    } catch (error) {
      return { made, error };
    }
  }
  return { made };
}

/**
 * Posts for the chosen configurations that have no task yet, and gives every task
 * made so far, by configuration: a retry after a failed post makes only what is left.
 */
export async function createRemaining(
  profiles: readonly (ExecutorProfileId | null)[],
  madeBefore: ReadonlyMap<string, Created>,
  post: (profile: ExecutorProfileId | null) => Promise<Created>,
): Promise<{ made: Map<string, Created>; error?: unknown }> {
  const left = profiles.filter((p) => !madeBefore.has(profileKey(p)));
  const out = await createPerChoice(left, post);
  const made = new Map(madeBefore);
  out.made.forEach((m, i) => made.set(profileKey(left[i]!), m));
  return out.error === undefined ? { made } : { made, error: out.error };
}

/** The tasks made for these configurations, in their order. */
export const madeFor = (profiles: readonly (ExecutorProfileId | null)[], made: ReadonlyMap<string, Created>): Created[] =>
  profiles.flatMap((p) => made.get(profileKey(p)) ?? []);

/** Where the page goes once the tasks are made: the first started chat, else the first task. */
export function destination(made: readonly Created[]): { taskId: string; chatId?: string } | null {
  const started = made.find((m) => typeof m.chat_id === "string" && m.chat_id !== "");
  if (started) return { taskId: started.task_id, chatId: started.chat_id };
  const first = made[0];
  return first ? { taskId: first.task_id } : null;
}

/** The task page's address, opened at one of its chats when one is given. */
export const taskPath = (to: { taskId: string; chatId?: string }) =>
  `/tasks/${encodeURIComponent(to.taskId)}${to.chatId ? `?chat=${encodeURIComponent(to.chatId)}` : ""}`;
