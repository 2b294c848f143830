// A handler's failure, as the listener answers it: every error in the one form of
// the mapping, and every 5xx answer logged once with the id the answer carries.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "server/error.hpp"
#include "server/http/listener.hpp"
#include "server/http/router.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "utils/json/record.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::server {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Request body of the POST route. `json_record` ties the JSON key `name` to the member, and that
// key is what the 422 answer below reports as missing.
struct Named {
    std::string name;

    static constexpr auto json_record() {
        return utils::json::record<Named>("Named", utils::json::field("name", &Named::name));
    }
};

// The X-Request-Id an answer's head carries.
std::optional<std::string> request_id(const std::string& head) {
    // The colon and space belong to the search text, so `at + field.size()` is the first character
    // of the value. The match is case-sensitive.
    constexpr std::string_view field = "X-Request-Id: ";
    const auto at = head.find(field);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + field.size();
    // `substr` wants a length, so the start is subtracted from the position of the line end. With
    // no "\r\n" after the value, `npos - from` exceeds what is left and `substr` stops at the end
    // of the head.
    return head.substr(from, head.find("\r\n", from) - from);
}

class FailureAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto router = std::make_shared<http::Router>();
        // The `co_return` after the throw is never reached, but it makes the lambda a coroutine.
        // The exception therefore comes out when the awaitable is awaited; without it the lambda
        // would throw at the call itself.
        router->route("GET", "/api/unnamed", [](http::Request&) -> asio::awaitable<http::Response> {
            throw std::runtime_error("disk went away");
            co_return http::Response::empty(200);
        });
        router->route("GET", "/api/named", [](http::Request&) -> asio::awaitable<http::Response> {
            throw db::DatabaseError("database is locked");
            co_return http::Response::empty(200);
        });
        router->route("GET", "/api/refused", [](http::Request&) -> asio::awaitable<http::Response> {
            throw ApiError::not_found("No such thing");
            co_return http::Response::empty(200);
        });
        router->route("POST", "/api/named-body", [](http::Request& request) -> asio::awaitable<http::Response> {
            const auto body = read_json_body<Named>(request);
            co_return json_ok(body.name);
        });
        // The listener is set up before the thread starts, because `io_context::run` returns as
        // soon as it has no work.
        port_ = testing::serve_on_loopback(io_.get_executor(), router);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // `stop` makes `run` return even with work pending, so the join can finish. The `joinable`
        // check covers a `SetUp` that threw before the thread was started.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Declared before `thread_`, whose function uses it, so it is destroyed after it.
    asio::io_context io_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

TEST_F(FailureAnswerTest, AnUnnamedErrorIsLoggedOnceAndAnsweredInTheEnvelope) {
    testing::LogCaptureGuard logs;
    const auto reply = testing::http_request(port_, "GET", "/api/unnamed");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"success":false,"data":null,"error_data":null,"message":"disk went away"})");
    const auto lines = logs.capture->find(spdlog::level::err, "disk went away");
    // Fatal on a mismatch, since `lines[0]` is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("GET /api/unnamed"), std::string::npos) << lines[0];
    const auto id = request_id(reply.head);
    ASSERT_TRUE(id.has_value()) << reply.head;
    EXPECT_EQ(id->size(), 16u);
    EXPECT_NE(lines[0].find(*id), std::string::npos) << lines[0];
}

TEST_F(FailureAnswerTest, AMappedServerErrorIsLoggedOnceWithItsRequestIdAndEachRequestHasItsOwn) {
    testing::LogCaptureGuard logs;
    const auto first = testing::http_request(port_, "GET", "/api/named");
    const auto second = testing::http_request(port_, "GET", "/api/named");
    ASSERT_EQ(first.status, 500);
    const auto first_id = request_id(first.head);
    const auto second_id = request_id(second.head);
    // Both ids are dereferenced below, so a missing header must end the test here.
    ASSERT_TRUE(first_id && second_id);
    EXPECT_NE(*first_id, *second_id);
    const auto lines = logs.capture->find(spdlog::level::err, "DatabaseError: database is locked");
    // One line per request. The second request is sent after the first reply is in, so the lines
    // are compared with the ids in that order.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(*first_id), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(*second_id), std::string::npos) << lines[1];
}

TEST_F(FailureAnswerTest, ClientErrorsAndSuccessesAreAnsweredWithoutALogLine) {
    testing::LogCaptureGuard logs;
    struct Case {
        // `headers` holds raw header lines, each with its own "\r\n".
        std::string method, target, body, headers;
        int status;
        std::string answer;
    };
    // The 404 and 200 rows expect the JSON envelope, the 422 and 415 rows plain text. For `{}` the
    // error position is column 2, the closing brace. The 415 row sends a valid body, so the absent
    // header alone sets it apart from the 200 row.
    const std::vector<Case> cases = {
        {"GET", "/api/refused", "", "", 404,
         R"({"success":false,"data":null,"error_data":null,"message":"No such thing"})"},
        {"POST", "/api/named-body", "{}", "Content-Type: application/json\r\n", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
        {"POST", "/api/named-body", R"({"name":"x"})", "", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/named-body", R"({"name":"x"})", "Content-Type: application/json\r\n", 200,
         R"({"success":true,"data":"x","error_data":null,"message":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const auto reply = testing::http_request(port_, c.method, c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    // The guard outlives the loop, so this one check covers the requests of every row.
    EXPECT_TRUE(logs.capture->find(spdlog::level::err, "").empty());
}

}  // namespace
}  // namespace orvanta::server
