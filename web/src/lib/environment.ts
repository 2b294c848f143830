/** Which of the two programs the system needs are missing, from the checks' answers; nothing while an answer is out. */
export function missingPrograms(git: { git_installed: boolean } | undefined, npx: { npx_installed: boolean } | undefined): ("git" | "npx")[] | null {
  if (!git || !npx) return null;
  const missing: ("git" | "npx")[] = [];
  if (!git.git_installed) missing.push("git");
  if (!npx.npx_installed) missing.push("npx");
  return missing;
}

/** The sentence that tells the user what the checks found, as a catalog key and its values. */
export function environmentVerdict(missing: readonly ("git" | "npx")[]): { key: "env.allPresent" | "env.oneMissing" | "env.bothMissing"; name?: string } {
  if (missing.length === 0) return { key: "env.allPresent" };
  if (missing.length === 1) return { key: "env.oneMissing", name: missing[0] };
  return { key: "env.bothMissing" };
}
