import { ApiError } from "../../api";
import type { Translate } from "../../i18n";
import type { GitOperationError } from "../../api/types";

/**
 * The error a git action answered. A stopped rebase and a refused pull request
 * answer without a message; their reason is in the envelope's data.
 */
export function gitActionError(error: unknown, t: Translate): unknown {
  if (!(error instanceof ApiError) || !error.errorData) return error;
  const data = error.errorData;
  if (data === "TOKEN_INVALID" || data === "INSUFFICIENT_PERMISSIONS" || data === "REPO_NOT_FOUND_OR_NO_ACCESS") {
    return new Error(t(`work.github.${data}`));
  }
  if (typeof data === "object") {
    const op = data as Partial<GitOperationError>;
    if (op.type === "merge_conflicts") return new Error(t("work.git.conflictsStopped", { message: op.message ?? "" }));
    if (op.type === "rebase_in_progress") return new Error(t("work.git.rebaseInProgress"));
  }
  return error;
}
