import { ApiError } from "../api";

export type ApprovalAnswer = { status: "approved" } | { status: "denied"; reason?: string };

/** Answers a pending tool approval. The route answers the bare status, not the envelope, and 500 with no body on failure. */
export async function respondToApproval(approvalId: string, processId: string, answer: ApprovalAnswer): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(`/api/approvals/${encodeURIComponent(approvalId)}/respond`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ execution_process_id: processId, status: answer }),
    });
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(text.trim() || `HTTP ${response.status}`, response.status);
  return text ? JSON.parse(text) : null;
}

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
