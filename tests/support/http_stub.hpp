#pragma once

// A loopback HTTP stand-in for an outside service: it records every request it
// is sent (request line, head and body) and answers each with a fixed status and body.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "wait.hpp"

namespace orvanta::testing {

class HttpStub {
public:
    struct Request {
        std::string request_line;
        std::string head;
        std::string body;
    };

    explicit HttpStub(int status = 200, std::string reason = "OK", std::string body = {})
        : http_([status, reason = std::move(reason), body = std::move(body)](const LoopbackHttp::Request&) {
              return LoopbackHttp::Reply{status, reason, "text/plain", body, true};
          }) {}

    std::uint16_t port() const { return http_.port(); }
    std::string url(const std::string& path = {}) const { return http_.url(path); }
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (auto& r : http_.requests()) out.push_back({r.request_line(), std::move(r.head), std::move(r.body)});
        return out;
    }
    /// Waits until `n` requests arrived (at most `limit`).
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([&] { return http_.requests().size() >= n; }, limit, std::chrono::milliseconds(10));
    }

private:
    LoopbackHttp http_;
};

}  // namespace orvanta::testing
