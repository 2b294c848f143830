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
