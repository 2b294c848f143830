#pragma once

// A loopback stand-in for GitHub's REST API, its OAuth endpoints and the cloud's
// authentication service: answers are set per method and path, and every request
// is kept for the test to read.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/http/router.hpp"
#include "support/loopback_server.hpp"

namespace orvanta::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    std::string authorization;
};

struct StandInReply {
    unsigned status = 200;
    std::string body;
};

class GitHubStandIn {
public:
    using Answer = std::function<StandInReply(const SeenRequest&)>;

    explicit GitHubStandIn(boost::asio::any_io_executor ex) : state_(std::make_shared<State>()) {
        auto router = std::make_shared<server::http::Router>();
        for (const char* method : {"GET", "POST", "PATCH"}) {
            router->route(method, "/{*path}", [state = state_](server::http::Request& req)
                              -> boost::asio::awaitable<server::http::Response> {
                SeenRequest seen{req.method, req.path, req.query, req.body,
                                 std::string(req.header("Authorization").value_or(""))};
                // Copied under the lock but called after its release, so an answer may itself use
                // on() or count() without blocking.
                Answer answer;
                {
                    std::lock_guard lock(state->mu);
                    state->seen.push_back(seen);
                    // The query is not part of the key: /user/repos?page=0 and ?page=1 get the
                    // same answer.
                    auto it = state->answers.find(seen.method + " " + seen.path);
                    if (it != state->answers.end()) answer = it->second;
                }
                StandInReply reply{404, R"({"message":"Not Found"})"};
                if (answer) reply = answer(seen);
                co_return server::http::Response::json(reply.status, reply.body);
            });
        }
        port_ = serve_on_loopback(ex, router);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void on(const std::string& method, const std::string& path, Answer answer) {
        std::lock_guard lock(state_->mu);
        state_->answers[method + " " + path] = std::move(answer);
    }
    void on(const std::string& method, const std::string& path, unsigned status, std::string body) {
        on(method, path, [status, body](const SeenRequest&) { return StandInReply{status, body}; });
    }

    // Returns a copy, so the caller can go through it while further requests arrive.
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(state_->mu);
        return state_->seen;
    }
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        // Paths must be equal, so /user does not include /user/emails.
        for (const auto& s : seen()) n += (s.method == method && s.path == path) ? 1 : 0;
        return n;
    }

private:
    struct State {
        std::mutex mu;
        std::map<std::string, Answer> answers;
        std::vector<SeenRequest> seen;
    };
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace orvanta::testing
