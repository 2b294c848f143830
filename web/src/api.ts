// Every API answer is the envelope {success, data, error_data, message}; a
// failed one becomes an ApiError carrying the envelope's message.

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly errorData: unknown = null,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

interface Envelope<T> {
  success: boolean;
  data: T | null;
  error_data?: unknown;
  message?: string | null;
}

/**
 * Some failures carry their words in the envelope's data rather than its
 * message (an editor that would not start answers 200 with a record of what
 * went wrong and how to help it): those words are the failure's text.
 */
function messageOfData(data: unknown): string | null {
  if (!data || typeof data !== "object") return null;
  const { message, help_text } = data as { message?: unknown; help_text?: unknown };
  const parts = [message, help_text].filter((x): x is string => typeof x === "string" && x.trim() !== "");
  if (!parts.length) return null;
  return parts.map((p) => (/[.!?:]$/.test(p.trim()) ? p.trim() : `${p.trim()}.`)).join(" ");
}

export async function readEnvelope<T>(response: Response): Promise<T> {
  const text = await response.text();
  let body: Envelope<T> | null = null;
  try {
    body = text ? (JSON.parse(text) as Envelope<T>) : null;
  } catch {
    body = null;
  }
  if (body && typeof body === "object" && "success" in body) {
    if (body.success) return body.data as T;
    const message = body.message || messageOfData(body.error_data) || `HTTP ${response.status}`;
    throw new ApiError(message, response.status, body.error_data ?? null);
  }
  if (!response.ok) throw new ApiError(text.trim() || `HTTP ${response.status}`, response.status);
  throw new ApiError(`HTTP ${response.status}: not an API answer`, response.status);
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
  return readEnvelope<T>(response);
}

export const get = <T,>(path: string) => api<T>("GET", path);
export const post = <T,>(path: string, body?: unknown) => api<T>("POST", path, body ?? {});
export const put = <T,>(path: string, body: unknown) => api<T>("PUT", path, body);
export const del = <T,>(path: string) => api<T>("DELETE", path);

export function qs(params: Record<string, string | number | boolean | undefined | null>): string {
  const search = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) search.set(k, String(v));
  const s = search.toString();
  return s ? `?${s}` : "";
}

export function wsUrl(path: string): string {
  const { protocol, host } = window.location;
  return `${protocol === "https:" ? "wss:" : "ws:"}//${host}${path}`;
}
