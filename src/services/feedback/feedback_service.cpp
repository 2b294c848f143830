/*
 * Sends a piece of user feedback to a webhook as a JSON POST. submit renders the payload as one
 * text message, then hands the blocking libcurl transfer to another thread and awaits the outcome.
 * The transfer reports failure as a text, which submit turns into a FeedbackServiceError back in
 * the coroutine. The label, length check and environment lookup are separate helpers that submit
 * does not call, so a caller runs them beforehand.
 */
#include "services/feedback/feedback_service.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <curl/curl.h>

#include "services/curl_socket.hpp"
#include "utils/blocking.hpp"

#ifndef ORVANTA_FEEDBACK_WEBHOOK_URL
#define ORVANTA_FEEDBACK_WEBHOOK_URL ""
#endif

namespace orvanta::services::feedback {

namespace {

// libcurl may deliver the reply in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Covers the statuses listed here; others give an empty string, which submit uses to leave the
// phrase out of its message.
std::string reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character
        // counts once by its lead byte. "é" is 0xC3 0xA9: the first byte counts, the second gives
        // 0x80 under the mask and does not.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

std::string_view category_label(FeedbackCategory category) {
    switch (category) {
        case FeedbackCategory::BugReport: return "Bug Report";
        case FeedbackCategory::UserExperience: return "User Experience";
        case FeedbackCategory::FeatureRequest: return "Feature Request";
        case FeedbackCategory::PerformanceIssue: return "Performance Issue";
        case FeedbackCategory::Documentation: return "Documentation";
        case FeedbackCategory::GeneralFeedback: return "General Feedback";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "General Feedback";
}

std::optional<std::string> check_feedback_text(std::string_view text) {
    const auto count = code_points(text);
    if (count == 0) return "Feedback text cannot be empty";
    // Lengths 10 and 5000 are both accepted. Spaces count as characters, and five "é" count as 5
    // although they take 10 bytes.
    if (count < 10) return "Feedback must be at least 10 characters (current: " + std::to_string(count) + ")";
    if (count > 5000) return "Feedback text cannot exceed 5000 characters";
    return std::nullopt;
}

std::string FeedbackPayload::format_for_slack() const {
    std::string out = ":envelope: *New Feedback: " + category + "*\n\n";
    if (name && !name->empty()) out += "*From:* " + *name + "\n";
    if (email && !email->empty()) out += "*Email:* " + *email + "\n";
    out += "\n*Message:*\n" + text + "\n";
    if (system_info) {
        const auto& s = *system_info;
        out += "\n*System Info:*\n";
        out += "\u2022 App: " + s.app_version + "\n";
        out += "\u2022 OS: " + s.os + "\n";
        out += "\u2022 Locale: " + s.locale + "\n";
        out += "\u2022 Theme: " + s.theme + "\n";
        if (s.executor) out += "\u2022 Executor: " + *s.executor + "\n";
        if (s.anonymous_id) out += "\u2022 Anonymous ID: " + *s.anonymous_id + "\n";
    }
    const std::time_t seconds = static_cast<std::time_t>(submitted_at.unix_seconds());
    // gmtime_r fills a local struct, while gmtime would share one static buffer between threads.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &utc);
    out += "\n_Submitted at " + std::string(when) + " UTC_";
    return out;
}

std::optional<std::string> FeedbackService::webhook_url_from_env() {
    if (const char* v = std::getenv("FEEDBACK_WEBHOOK_URL")) return std::string(v);
    std::string built = ORVANTA_FEEDBACK_WEBHOOK_URL;
    if (built.empty()) return std::nullopt;
    return built;
}

boost::asio::awaitable<void> FeedbackService::submit(FeedbackPayload payload) const {
    if (!url_) throw FeedbackServiceError("Webhook URL not configured");
    nlohmann::json body = nlohmann::json::object();
    body["text"] = payload.format_for_slack();
    // The closure owns copies of the address, body and timeout, so the blocking thread needs
    // nothing from this object.
    auto post = [url = *url_, body = body.dump(), timeout = timeout_]() -> std::optional<std::string> {
        CURL* curl = curl_easy_init();
        if (!curl) return "HTTP request failed: the HTTP client could not be created";
        std::string reply;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Makes the request a POST. libcurl keeps only the pointer, so the body must outlive
        // curl_easy_perform; the closure holds it.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        // Keeps libcurl from using signals for timeouts, which is needed when transfers run on
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        services::open_sockets_close_on_exec(curl);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        // The status must be read before the handle is cleaned up.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return "Request timed out after " + std::to_string(timeout.count() / 1000) + " seconds";
        }
        if (rc != CURLE_OK) return std::string("HTTP request failed: ") + curl_easy_strerror(rc);
        // Redirects are not followed by default, so a 302 ends here as an error too. A 404 reads
        // "error status 404 Not Found: " and then the reply; a 418 has no phrase and reads "error
        // status 418: ".
        if (status < 200 || status > 299) {
            std::string reason = reason_phrase(status);
            return "Webhook endpoint returned error status " + std::to_string(status) +
                   (reason.empty() ? "" : " " + reason) + ": " + reply;
        }
        return std::nullopt;
    };
    auto failure = co_await utils::spawn_blocking(std::move(post));
    if (failure) throw FeedbackServiceError(*failure);
}

}  // namespace orvanta::services::feedback
