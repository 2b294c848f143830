// The line transport and the ACP side of the JSON-RPC peer, driven in memory: what
// each side writes, the agent's requests answered, and the end of its output.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/agents/acp/peer.hpp"
#include "executors/line_transport.hpp"
#include "utils/async_test_util.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::json::Json;

// Both writes finish before either side reads, so each end has to hold lines until they are asked
// for. EXPECT_FALSE on a write means that no error code was set.
TEST(LineTransport, MemoryEndsCarryWholeLinesBothWaysAndEndWhenClosed) {
    asio::io_context io;
    const auto ends = MemoryLineTransport::pair(io.get_executor());
    const auto ours = ends.first;
    const auto theirs = ends.second;
    auto test = [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await ours->write_line("to the agent"));
        // The literal is split because a hex escape takes as many hex digits as follow, so \xffb
        // would be read as one escape.
        EXPECT_FALSE(co_await theirs->write_line("a\xff" "b"));
        EXPECT_EQ(co_await theirs->read_line(), std::optional<std::string>("to the agent"));
        // Invalid UTF-8 is replaced, as on a pipe.
        EXPECT_EQ(co_await ours->read_line(), std::optional<std::string>("a\xef\xbf\xbd" "b"));
        // The close looks different from each side: the other end reads nullopt with no read
        // error, a plain end of output, while the closed end's own write fails with broken_pipe.
        co_await theirs->close();
        EXPECT_EQ(co_await ours->read_line(), std::nullopt);
        EXPECT_FALSE(ours->read_error());
        EXPECT_EQ(co_await theirs->write_line("after"), boost::system::errc::broken_pipe);
    };
    orvanta::testing::run_async(io, test(), 10s);
}

// The value of a future the coroutine's own thread completes: waited for without
// blocking that thread.
template <class T>
asio::awaitable<T> value_of(std::future<T>& f) {
    while (f.wait_for(0s) != std::future_status::ready) co_await orvanta::testing::sleep_for(5ms);
    // get() empties the future and rethrows a stored exception, so a future can be passed here
    // only once.
    co_return f.get();
}

// Plays the client's side of the conversation: it notes notifications and arriving requests in
// seen, and answers a single method with a result. on_request itself records nothing; the "asked"
// lines come from on_request_received.
class AcpRecorder final : public acp::AcpPeerHandler {
public:
    asio::awaitable<void> on_notification(std::string method, Json params) override {
        // The guard lives across no co_await, so no suspended coroutine ever holds the mutex.
        std::lock_guard lock(mu_);
        seen.push_back(method + " " + utils::json::to_compact(params));
        co_return;
    }
    asio::awaitable<void> on_request_received(const std::string& method, const Json&) override {
        std::lock_guard lock(mu_);
        seen.push_back("asked " + method);
        co_return;
    }
    asio::awaitable<acp::RpcResult> on_request(std::string method, Json) override {
        if (method == "fs/read_text_file") {
            Json content = Json::object();
            content["content"] = "text";
            co_return content;
        }
        co_return acp::RpcError::method_not_found();
    }
    std::mutex mu_;
    std::vector<std::string> seen;
};

// The ACP side of the same peer: versioned messages, ids from 0, the agent's requests
// answered, and the end of its output answering what still waits.
TEST(JsonRpcPeer, AcpConversationInMemory) {
    asio::io_context io;
    const auto ends = MemoryLineTransport::pair(io.get_executor());
    const auto ours = ends.first;
    const auto theirs = ends.second;
    auto handler = std::make_shared<AcpRecorder>();
    auto peer = acp::AcpPeer::spawn(ours, handler);
    // Values made outside the coroutine: GCC 12 rejects some literals' braced lists in one.
    const Json init_params = {{"protocolVersion", 1}};
    const Json init_result = {{"agentCapabilities", Json::object()}};
    const Json cancel_params = {{"sessionId", "s"}};
    // Listed in sorted order, since the answers may arrive in either order and are sorted before
    // comparing: a quote (0x22) comes before the digit 9 (0x39), so id "r1" precedes id 9.
    const std::vector<std::string> want_answers = {
        R"({"jsonrpc":"2.0","id":"r1","result":{"content":"text"}})",
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})"};
    auto test = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Spawned rather than awaited, because the reply is written further down by this same
        // coroutine; awaiting the request here would wait for a line that is never sent.
        auto init = asio::co_spawn(ex, peer->request("initialize", init_params), asio::use_future);
        EXPECT_EQ(co_await theirs->read_line(),
                  std::optional<std::string>(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})"));
        co_await theirs->write_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"u":1}})");
        co_await theirs->write_line(R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{}})");
        co_await theirs->write_line(R"({"jsonrpc":"2.0","id":9,"method":"unknown/thing"})");
        // Answers the peer's own id 0. It follows the notification and both requests, so the peer
        // has to take the agent's messages while initialize is still open.
        co_await theirs->write_line(R"({"jsonrpc":"2.0","id":0,"result":{"agentCapabilities":{}}})");
        EXPECT_EQ(std::get<Json>(co_await value_of(init)), init_result);
        std::vector<std::string> answers;
        for (int i = 0; i < 2; ++i) answers.push_back(*co_await theirs->read_line());
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, want_answers);
        EXPECT_TRUE(co_await peer->notify("session/cancel", cancel_params));
        EXPECT_EQ(co_await theirs->read_line(),
                  std::optional<std::string>(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"));
        // Reading the prompt's line before closing makes sure the request has gone out and is
        // waiting when the agent's output ends.
        auto prompt = asio::co_spawn(ex, peer->request("session/prompt", Json::object()), asio::use_future);
        (void)co_await theirs->read_line();
        co_await theirs->close();
        EXPECT_TRUE(acp::is_shut_down(std::get<acp::RpcError>(co_await value_of(prompt))));
        // A request made after the end gets the same error instead of waiting for a reply that
        // cannot come.
        EXPECT_TRUE(acp::is_shut_down(std::get<acp::RpcError>(co_await peer->request("late", Json::object()))));
    };
    orvanta::testing::run_async(io, test(), 10s);
    std::lock_guard lock(handler->mu_);
    EXPECT_EQ(handler->seen, (std::vector<std::string>{R"(session/update {"u":1})", "asked fs/read_text_file",
                                                       "asked unknown/thing"}));
}

}  // namespace
}  // namespace orvanta::executors
