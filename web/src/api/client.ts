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

interface RequestOptions {
  /** A body sent as it is (a form, or a text the server reads itself) rather than as JSON. */
  raw?: BodyInit;
  /** The request outlives the page (a last save on leaving it). */
  keepalive?: boolean;
}

async function send(method: string, path: string, body: unknown, options: RequestOptions = {}): Promise<Response> {
  const init: RequestInit = { method, headers: {}, keepalive: options.keepalive };
  if (options.raw !== undefined) {
    init.body = options.raw;
    if (typeof options.raw === "string") init.headers = { "Content-Type": "application/json" };
  } else if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(path, init);
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
}

export async function api<T>(method: string, path: string, body?: unknown, options?: RequestOptions): Promise<T> {
  return readEnvelope<T>(await send(method, path, body, options));
}

/**
 * For the routes that answer bare JSON rather than the envelope (the set-up
 * checks, an approval's answer). A failure's body is its text; with
 * `envelopeOnFailure`, a failure that comes back as an envelope is handed over
 * as it is, for the caller to read.
 */
export async function bare<T>(method: string, path: string, body?: unknown, envelopeOnFailure = false): Promise<T> {
  const response = await send(method, path, body);
  const text = await response.text();
  let value: unknown = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    throw new ApiError(text.trim() || `HTTP ${response.status}`, response.status);
  }
  if (!response.ok && !(envelopeOnFailure && value && typeof value === "object" && "success" in value)) {
    throw new ApiError(text.trim() || `HTTP ${response.status}`, response.status);
  }
  return value as T;
}

export const get = <T,>(path: string) => api<T>("GET", path);
export const post = <T,>(path: string, body?: unknown) => api<T>("POST", path, body ?? {});
export const put = <T,>(path: string, body: unknown, options?: RequestOptions) => api<T>("PUT", path, body, options);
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
