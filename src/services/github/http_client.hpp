#pragma once

// A small blocking HTTP client over libcurl for the code-hosting and cloud
// services. Callers run it on the blocking pool.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::services::github {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

/// The request never got an answer: no connection, TLS, timeout.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  ///< "Name: value" lines
    std::optional<std::string> body;
    /// Zero leaves the request without a limit of its own.
    std::chrono::milliseconds timeout{0};
};

/// Sends the request and reads the whole answer; follows no redirects. Throws
/// TransportError. Blocking.
HttpAnswer perform(const HttpRequest& request);

/// The standard reason phrase of an HTTP status ("Gateway Timeout"), empty when unknown.
std::string reason_phrase(long status);

/// `text` percent-encoded for a query value or a path segment.
std::string url_encode(const std::string& text);

}  // namespace orvanta::services::github
