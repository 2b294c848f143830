// Every API answer is the envelope {success, data, error_data, message}; a
// failed one becomes an ApiError carrying the envelope's message.
export class ApiError extends Error {
    status;
    errorData;
    constructor(message, status, errorData = null) {
        super(message);
        this.status = status;
        this.errorData = errorData;
        this.name = "ApiError";
    }
}
export async function readEnvelope(response) {
    const text = await response.text();
    let body = null;
    try {
        body = text ? JSON.parse(text) : null;
    }
    catch {
        body = null;
    }
    if (body && typeof body === "object" && "success" in body) {
        if (body.success)
            return body.data;
        throw new ApiError(body.message || `HTTP ${response.status}`, response.status, body.error_data ?? null);
    }
    if (!response.ok)
        throw new ApiError(text.trim() || `HTTP ${response.status}`, response.status);
    throw new ApiError(`HTTP ${response.status}: not an API answer`, response.status);
}
export async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
        init.headers = { "Content-Type": "application/json" };
        init.body = JSON.stringify(body);
    }
    let response;
    try {
        response = await fetch(path, init);
    }
    catch (e) {
        throw new ApiError(e instanceof Error ? e.message : String(e), 0);
    }
    return readEnvelope(response);
}
export const get = (path) => api("GET", path);
export const post = (path, body) => api("POST", path, body ?? {});
export const put = (path, body) => api("PUT", path, body);
export const del = (path) => api("DELETE", path);
export function qs(params) {
    const search = new URLSearchParams();
    for (const [k, v] of Object.entries(params))
        if (v !== undefined && v !== null)
            search.set(k, String(v));
    const s = search.toString();
    return s ? `?${s}` : "";
}
export function wsUrl(path) {
    const { protocol, host } = window.location;
    return `${protocol === "https:" ? "wss:" : "ws:"}//${host}${path}`;
}
