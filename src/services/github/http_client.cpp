/*
 * Sends one HTTP request per call through a fresh libcurl handle and gathers the answer's body in
 * memory. perform sets up the handle, runs it, frees it and only then throws or returns; an error
 * status such as 404 is returned as an answer, not thrown. The two text helpers keep no state.
 */
#include "services/github/http_client.hpp"

#include <mutex>

#include <curl/curl.h>

#include "services/curl_socket.hpp"

namespace orvanta::services::github {
namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    // libcurl hands over the body in pieces, so each is appended; returning a count other than the
    // one given would make it abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpAnswer perform(const HttpRequest& request) {
    global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw TransportError("could not set up the HTTP client");
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    HttpAnswer answer;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    services::open_sockets_close_on_exec(curl);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps the caller's method even with a body, which would otherwise make libcurl send POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
        // The explicit size lets a body contain zero bytes. libcurl keeps only the pointer to it,
        // so request must stay alive until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
    }
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Thrown only after both frees above; throwing earlier would leak the handle and the header
    // list.
    if (rc != CURLE_OK) throw TransportError(std::string("error sending request: ") + curl_easy_strerror(rc));
    return answer;
}

std::string reason_phrase(long status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

std::string url_encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so bytes above 127 still give valid table indexes: 0xC3 yields 12 and 3, hence
    // %C3. A slash is encoded too, so a path must be encoded segment by segment.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace orvanta::services::github
