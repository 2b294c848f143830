/**
 * The reason the server gives an approval that its run ended before anyone answered
 * it (the agent stopped, was killed, or the server restarted): the approval was
 * never denied by anyone, and the page says so rather than "denied".
 */
export const RUN_ENDED_REASON = "the run ended before the approval was answered";

/** Whole seconds left until `timeoutAt`, never below zero. */
export function secondsLeft(timeoutAt: string, now: number): number {
  const end = Date.parse(timeoutAt);
  if (Number.isNaN(end)) return 0;
  return Math.max(0, Math.floor((end - now) / 1000));
}

/** "59:58", or "1:02:03" from an hour up. */
export function formatLeft(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  const pad = (n: number) => String(n).padStart(2, "0");
  return h ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

/**
 * The catalog key of the server's refusal of a late answer (409): the approval was
 * answered already, timed out, or ended with its run, which is also what an older
 * server's bare refusal meant.
 */
export function lateAnswerText(message: string): "conv.approvalAnswered" | "conv.approvalTimedOut" | "conv.approvalRunEnded" {
  if (message.startsWith("This approval has already been answered")) return "conv.approvalAnswered";
  if (message.startsWith("This approval has timed out")) return "conv.approvalTimedOut";
  return "conv.approvalRunEnded";
}
