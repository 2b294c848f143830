export type LoginOutcome = "signedIn" | "signedOut" | "unknown" | "error" | "unsupported";

/**
 * The four outcomes of a sign-in probe, as the check answers them: signed in,
 * "… authentication required", "… sign-in could not be determined: …", and any
 * other text for a probe that failed. Agents without a probe say so apart.
 */
export function loginOutcome(answer: { logged_in: boolean; error?: string | null }): LoginOutcome {
  if (answer.logged_in) return "signedIn";
  const text = answer.error ?? "";
  if (text.startsWith("CLI not supported")) return "unsupported";
  if (text.endsWith(" authentication required")) return "signedOut";
  if (text.includes(" sign-in could not be determined")) return "unknown";
  return "error";
}

/** What the agent's row offers, from its check-installed answer. */
export interface SetupState {
  /** "loading" until the answer is in; "none" for an agent the server has no installer for. */
  status: "loading" | "installed" | "missing" | "none" | "builtIn";
  canInstall: boolean;
  canCheckLogin: boolean;
}

/**
 * The server installs and probes only the agents it has an installer for; for
 * the others check-installed answers an empty object, install fails with "CLI
 * not supported" and there is no sign-in probe, so none of it is offered. The
 * maker's own agent counts as installed and signed in.
 */
export function setupState(agent: string, answer: { installed?: boolean } | undefined): SetupState {
  if (agent === "KIV_CLI") return { status: "builtIn", canInstall: false, canCheckLogin: false };
  if (!answer) return { status: "loading", canInstall: false, canCheckLogin: false };
  if (answer.installed === undefined) return { status: "none", canInstall: false, canCheckLogin: false };
  // Installing again puts the pinned version in place of another one.
  return answer.installed ? { status: "installed", canInstall: true, canCheckLogin: true } : { status: "missing", canInstall: true, canCheckLogin: false };
}

/**
 * The sign-in instructions as steps: one a line, each line's own "1. " left to
 * the numbered list that shows them; blank lines are no step.
 */
export function instructionSteps(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.replace(/^\s*\d+\.\s*/, "").trim())
    .filter((line) => line !== "");
}
