import type { ExecutorProfileId } from "../api/types";

/** One agent configuration chosen in the new-task dialog; variant "" is the agent's default. */
export interface AgentChoice {
  executor: string;
  variant: string;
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
