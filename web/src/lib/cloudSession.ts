// The cloud sign-in as the page sees it: which token pair is active, who signed
// in, and the timer that keeps the tokens fresh.

export interface CloudTokens {
  auth_url?: string | null;
  access_token?: string | null;
  dev_access_token?: string | null;
}

/** The development pair is active when the service's address names a development host. */
export const devPairActive = (cloud: CloudTokens) => typeof cloud.auth_url === "string" && cloud.auth_url.includes("dev.");

function jwtSubject(token: string): string | null {
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  try {
    const base64 = parts[1]!.replace(/-/g, "+").replace(/_/g, "/");
    const json = JSON.parse(atob(base64 + "=".repeat((4 - (base64.length % 4)) % 4))) as unknown;
    const sub = json && typeof json === "object" ? (json as { sub?: unknown }).sub : undefined;
    return typeof sub === "string" && sub ? sub : null;
  } catch {
    return null;
  }
}

/**
 * Who is signed in, from the access token of the active pair alone: a token in the
 * other pair signs no one in. `user` is the token's subject when the token can be
 * read (the server may send it only as a placeholder).
 */
export function signedInUser(cloud: CloudTokens | null | undefined): { signedIn: boolean; user: string | null } {
  if (!cloud) return { signedIn: false, user: null };
  const token = devPairActive(cloud) ? cloud.dev_access_token : cloud.access_token;
  if (typeof token !== "string" || token === "") return { signedIn: false, user: null };
  return { signedIn: true, user: jwtSubject(token) };
}

/** How often the page renews the tokens while someone is signed in. */
export const REFRESH_EVERY_MS = 10 * 60 * 1000;

export interface RefreshTimerDeps {
  refresh: () => Promise<unknown>;
  signOut: () => Promise<unknown>;
  /** Called after a sign-out the timer made, so the page reads the signed-out state. */
  signedOut: () => void;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

/**
 * Renews the tokens every `every` ms until stopped. A refresh that fails signs the
 * user out once, and the timer stops: there is nothing left to renew.
 */
export function startRefreshTimer(deps: RefreshTimerDeps, every = REFRESH_EVERY_MS): () => void {
  let stopped = false;
  let handle: unknown = null;
  const tick = async () => {
    if (stopped) return;
    try {
      await deps.refresh();
    } catch {
      if (stopped) return;
      stopped = true;
      try {
        await deps.signOut();
      } finally {
        deps.signedOut();
      }
      return;
    }
    if (!stopped) handle = deps.setTimer(() => void tick(), every);
  };
  handle = deps.setTimer(() => void tick(), every);
  return () => {
    stopped = true;
    if (handle !== null) deps.clearTimer(handle);
  };
}
