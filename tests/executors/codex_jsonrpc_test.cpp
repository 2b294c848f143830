// The JSON-RPC peer over real pipes (and in memory, for late answers): framing, what each line is taken for, answers
// matched to requests, and how the end of reading ends the turn.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/line_transport.hpp"
#include "support.hpp"
#include "utils/async_test_util.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::codex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Pipe = asio::posix::stream_descriptor;

// Checks decode_message alone, with no peer or pipe. The table fixes which members decide the kind
// of a line, and which lines give no message at all.
TEST(CodexJsonRpc, WhatALineIsTakenFor) {
    struct Case {
        std::string line;
        std::string kind;  // request, notification, response, error, none
    };
    // A method with a usable id makes a request even when a result is there too, while a null id
    // counts as no id, so that line is a notification. An id may be a string or an integer; 1.5
    // matches nothing. An error needs a numeric code, so "x" spoils the whole line. White space
    // may follow the value, but a second value or other text may not. The last case is 200 nested
    // arrays, which must be turned down without harm to the process.
    const Case cases[] = {
        {R"({"id":1,"method":"m","params":{}})", "request"},
        {R"({"id":"a","method":"m","result":{}})", "request"},
        {R"({"jsonrpc":"2.0","method":"m"})", "notification"},
        {R"({"id":null,"method":"m"})", "notification"},
        {R"({"id":3,"result":null})", "response"},
        {R"({"id":"3","error":{"code":-1,"message":"no"}})", "error"},
        {R"({"id":3,"error":{"code":"x","message":"no"}})", "none"},
        {R"({"id":3})", "none"},
        {R"({"id":1.5,"result":{}})", "none"},
        {R"([1,2])", "none"},
        {R"({"method":"m"} {"method":"n"})", "none"},
        {R"({"method":"m"} tail)", "none"},
        {"{\"method\":\"m\"}  \t", "notification"},
        {"   ", "none"},
        {std::string(200, '[') + std::string(200, ']'), "none"},
    };
    for (const auto& c : cases) {
        const auto m = decode_message(c.line);
        std::string kind = "none";
        // The index of the variant picks the name, so this list must keep the order of the
        // alternatives in the message type. An empty optional skips the line and leaves "none".
        if (m) kind = std::array{"request", "notification", "response", "error"}[m->index()];
        EXPECT_EQ(kind, c.kind) << c.line;
    }
}

// Records every callback; "done" finishes the turn, "fail" fails the callback.
class Recorder final : public JsonRpcCallbacks {
public:
    asio::awaitable<void> on_request(std::shared_ptr<JsonRpcPeer>, std::string raw, JSONRPCRequest) override {
        add("request " + raw);
        co_return;
    }
    asio::awaitable<void> on_response(std::shared_ptr<JsonRpcPeer>, std::string raw, const JSONRPCResponse&) override {
        add("response " + raw);
        co_return;
    }
    asio::awaitable<void> on_error(std::shared_ptr<JsonRpcPeer>, std::string raw, const JSONRPCError&) override {
        add("error " + raw);
        co_return;
    }
    // The result tells the peer whether the turn is over: true for "done", false to go on reading.
    // The line is recorded before the throw, so a failing notification still shows up in the
    // events.
    asio::awaitable<bool> on_notification(std::shared_ptr<JsonRpcPeer>, std::string raw,
                                          JSONRPCNotification n) override {
        add("notification " + raw);
        if (n.method == "fail") throw ExecutorError::io(std::make_error_code(std::errc::io_error), "log write failed");
        co_return n.method == "done";
    }
    asio::awaitable<void> on_non_json(std::string raw) override {
        add("text " + raw);
        co_return;
    }
    // Recorded like the other callbacks, so the tests can check both the reason and its place
    // after the last line read.
    asio::awaitable<void> on_reader_stopped(std::string reason) override {
        add("stopped " + reason);
        co_return;
    }
    // Returns a copy made under the lock, so the caller can compare it while add may still run.
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    void add(std::string e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    std::mutex mu_;
    std::vector<std::string> events_;
};

// A peer over two pipes whose other ends the test holds.
struct Wire {
    // Each pipe gives one end to the test and one to the peer: the peer reads out[0], which
    // to_peer feeds through out[1], and writes in[1], which from_peer reads through in[0]. The
    // recorder has a default initialiser, so it already exists when the body hands it to spawn.
    explicit Wire(asio::io_context& io) : to_peer(io), from_peer(io) {
        int out[2], in[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(in), 0);
        to_peer.assign(out[1]);
        from_peer.assign(in[0]);
        // The sending half goes to the peer, which reports the result of the turn through it; the
        // test keeps the receiving half.
        auto [tx, rx] = one_shot<ExecutorExitResult>(io.get_executor());
        exit_rx.emplace(std::move(rx));
        peer = JsonRpcPeer::spawn(Pipe(io, in[1]), Pipe(io, out[0]), recorder,
                                  std::make_shared<ExitSignalSender>(std::move(tx)));
    }
    // Takes the bytes by value so that they live in the coroutine frame until the write is
    // complete; asio::buffer only points at them.
    asio::awaitable<void> write(std::string bytes) { co_await asio::async_write(to_peer, asio::buffer(bytes), asio::use_awaitable); }

    Pipe to_peer;
    Pipe from_peer;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<JsonRpcPeer> peer;
    // Optional because the receiver only comes into being in the constructor body, where one_shot
    // returns it.
    std::optional<OneShotReceiver<ExecutorExitResult>> exit_rx;
};

// Sends one request and turns either ending into text, "result ..." or the message of the error,
// so a test can compare both as strings. The parameters are values because the coroutine is
// spawned and outlives the call that made it.
asio::awaitable<std::string> outcome_of(std::shared_ptr<JsonRpcPeer> peer, Json id, std::string method) {
    try {
        const Json message = make_request(id, method, Json::object());
        const Json result = co_await peer->request(id, message, method);
        co_return "result " + utils::json::to_compact(result);
    } catch (const ExecutorError& e) {
        co_return e.what();
    }
}

TEST(CodexJsonRpc, LinesAreFramedAndTheEndOfOutputFailsTheTurn) {
    asio::io_context io;
    Wire w(io);
    auto test = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = asio::co_spawn(ex, outcome_of(w.peer, Json(1), "initialize"), asio::use_future);
        auto b = asio::co_spawn(ex, outcome_of(w.peer, Json(2), "getAuthStatus"), asio::use_future);
        // The first two lines are empty once their line ends are gone and leave no event. The
        // three spaces are not empty, so they are reported as text, as is the broken JSON.
        std::string input = "\n\r\n   \n{bad\n";
        input += R"({"id":7,"result":{}})" "\n";
        // The byte FF is not valid UTF-8 and comes out as the replacement character EF BF BD,
        // after which the line still parses. Both carriage returns before the line feed are
        // dropped.
        input += R"({"method":"note","params":{"t":"a)" "\xff" R"(b"}})" "\r\r\n";
        input += R"({"id":"1","result":{}})" "\n";  // a string id is another id
        // The integer 1 matches the waiting "initialize" request, which fails with the message
        // given here. The error is reported to the callback as well.
        input += R"({"id":1,"error":{"code":-32600,"message":"bad"}})" "\n";
        // Longer than the 65,536 bytes a Linux pipe holds by default, so the write can only finish
        // while the peer reads, and the line has to be put together from several reads.
        input += R"({"method":"long","params":")" + std::string(100'000, 'x') + "\"}\n";
        input += "last line without a line feed";
        co_await w.write(std::move(input));
        // Closing the only write end gives the peer its end of file. That hands over the
        // unfinished last line and then fails the turn, as no "done" came.
        w.to_peer.close();
        EXPECT_EQ(co_await w.exit_rx->receive(), ExecutorExitResult::Failure);
        // Gives the two spawned requests time to finish. get() blocks the thread that runs this
        // coroutine, so it must not be called on a future that still needs that thread.
        asio::steady_timer t(ex, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(a.get(), "I/O error: initialize request failed: bad");
        EXPECT_EQ(b.get(), "I/O error: server was shutdown while waiting for getAuthStatus response");
        // After the end nothing answers, so a request fails at once.
        EXPECT_EQ(co_await outcome_of(w.peer, Json(3), "newConversation"),
                  "I/O error: server was shutdown while waiting for newConversation response");
    };
    orvanta::testing::run_async(io, test(), 10s);
    // Events come in the order of the lines. Answers that match no request, id 7 and the string
    // "1", are still passed on, and the stop reason comes last.
    const std::vector<std::string> want = {
        "text    ",
        "text {bad",
        R"(response {"id":7,"result":{}})",
        "notification {\"method\":\"note\",\"params\":{\"t\":\"a\xef\xbf\xbd" "b\"}}",
        R"(response {"id":"1","result":{}})",
        R"(error {"id":1,"error":{"code":-32600,"message":"bad"}})",
        R"(notification {"method":"long","params":")" + std::string(100'000, 'x') + "\"}",
        "text last line without a line feed",
        "stopped Codex app server closed its output before the turn completed",
    };
    EXPECT_EQ(w.recorder->events(), want);
}

// Both lines of a case arrive in one write, yet "after" must not be reported: reading ends at the
// line that finishes or fails the turn. Success leaves no stop event, while a throwing callback
// gives its message as the reason.
TEST(CodexJsonRpc, FinishedTurnsAndFailingCallbacksEndReading) {
    struct Case {
        std::string lines;
        ExecutorExitResult result;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"{\"method\":\"done\"}\n{\"method\":\"after\"}\n", ExecutorExitResult::Success, {R"(notification {"method":"done"})"}},
        {"{\"method\":\"fail\"}\n{\"method\":\"after\"}\n",
         ExecutorExitResult::Failure,
         {R"(notification {"method":"fail"})", "stopped I/O error: log write failed"}},
    };
    for (const auto& c : cases) {
        // A new context and wire for each case, since a peer whose turn has ended reads no more.
        asio::io_context io;
        Wire w(io);
        std::string pending;
        auto test = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Never answered, so it shows that a wait ends with the turn even when the turn
            // succeeds.
            auto a = asio::co_spawn(ex, outcome_of(w.peer, Json(1), "sendUserMessage"), asio::use_future);
            co_await w.write(c.lines);
            EXPECT_EQ(co_await w.exit_rx->receive(), c.result);
            asio::steady_timer t(ex, 100ms);
            co_await t.async_wait(asio::use_awaitable);
            pending = a.get();
        };
        orvanta::testing::run_async(io, test(), 10s);
        EXPECT_EQ(w.recorder->events(), c.events) << c.lines;
        EXPECT_EQ(pending, "I/O error: server was shutdown while waiting for sendUserMessage response");
    }
}

TEST(CodexJsonRpc, RequestsAreWrittenWholeWithIncreasingIdsAndMatchedExactly) {
    asio::io_context io;
    Wire w(io);
    auto test = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_EQ(w.peer->next_request_id(), Json(1));
        EXPECT_EQ(w.peer->next_request_id(), Json(2));
        // Both requests use id 5 on purpose. The second takes the place of the first, whose wait
        // ends as dropped; the pause between them makes sure that the first is already waiting.
        auto first = asio::co_spawn(ex, outcome_of(w.peer, Json(5), "first"), asio::use_future);
        asio::steady_timer t(ex, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        auto second = asio::co_spawn(ex, outcome_of(w.peer, Json(5), "second"), asio::use_future);
        co_await t.async_wait(asio::use_awaitable);
        // An expired timer stays expired, so a wait only lasts again after a new expiry is set.
        t.expires_after(50ms);
        co_await t.async_wait(asio::use_awaitable);
        // One answer for id 5 reaches the second request alone, as the first no longer waits.
        co_await w.write(R"({"id":5,"result":{"ok":true}})" "\n");
        const Json note = make_notification("initialized");
        co_await w.peer->send(note);
        t.expires_after(100ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(first.get(), "I/O error: first request was dropped");
        EXPECT_EQ(second.get(), R"(result {"ok":true})");
        w.to_peer.close();
        (void)co_await w.exit_rx->receive();
    };
    orvanta::testing::run_async(io, test(), 10s);
    // What the peer wrote: whole lines, members in order, no "jsonrpc".
    std::string sent;
    // Reading to the end needs the peer's write end closed, and the peer holds it, so the test
    // lets go of its reference first.
    auto read = [&]() -> asio::awaitable<void> {
        w.peer.reset();
        sent = co_await testing::read_all(w.from_peer);
    };
    orvanta::testing::run_async(io, read(), 10s);
    EXPECT_EQ(sent, R"({"method":"first","id":5,"params":{}})" "\n" R"({"method":"second","id":5,"params":{}})" "\n"
                    R"({"method":"initialized"})" "\n");
}

// A request waits for its answer as long as the app server's output lasts, however
// late the answer comes (a first start may download the program before it answers);
// the end of the output ends every wait with a text that names the request.
TEST(CodexJsonRpc, ARequestWaitsAsLongAsTheOutputLasts) {
    asio::io_context io;
    // What is written to one end is read from the other: the peer gets ours, and the test plays
    // the app server on theirs.
    const auto ends = MemoryLineTransport::pair(io.get_executor());
    const auto ours = ends.first;
    const auto theirs = ends.second;
    auto recorder = std::make_shared<Recorder>();
    auto [tx, rx] = one_shot<ExecutorExitResult>(io.get_executor());
    auto exit = std::make_shared<ExitSignalSender>(std::move(tx));
    auto peer = JsonRpcPeer::spawn(ours, recorder, exit);
    auto test = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto late = asio::co_spawn(ex, outcome_of(peer, Json(1), "initialize"), asio::use_future);
        auto answered = asio::co_spawn(ex, outcome_of(peer, Json(2), "getAuthStatus"), asio::use_future);
        // Reading both requests before answering shows that they went out in the order they were
        // spawned.
        EXPECT_EQ(co_await theirs->read_line(), std::optional<std::string>(R"({"method":"initialize","id":1,"params":{}})"));
        EXPECT_EQ(co_await theirs->read_line(),
                  std::optional<std::string>(R"({"method":"getAuthStatus","id":2,"params":{}})"));
        // Answers the second request first, so matching has to go by id and not by order.
        co_await theirs->write_line(R"({"id":2,"result":{"ok":true}})");
        while (answered.wait_for(0s) != std::future_status::ready) co_await orvanta::testing::sleep_for(10ms);
        EXPECT_EQ(answered.get(), R"(result {"ok":true})");
        co_await orvanta::testing::sleep_for(500ms);
        // Half a second on, with another answer already delivered, the first request must still be
        // waiting.
        EXPECT_NE(late.wait_for(0s), std::future_status::ready) << "the unanswered request gave up";
        co_await theirs->write_line(R"({"id":1,"result":{"userAgent":"slow"}})");
        while (late.wait_for(0s) != std::future_status::ready) co_await orvanta::testing::sleep_for(10ms);
        EXPECT_EQ(late.get(), R"(result {"userAgent":"slow"})");
        // A program that ends (or is stopped) closes its output: the waits end with it.
        auto unanswered = asio::co_spawn(ex, outcome_of(peer, Json(3), "newConversation"), asio::use_future);
        // Takes the request off the line before closing, so what fails is a wait under way and not
        // a request made after the end.
        EXPECT_TRUE(co_await theirs->read_line());
        co_await theirs->close();
        while (unanswered.wait_for(0s) != std::future_status::ready) co_await orvanta::testing::sleep_for(10ms);
        EXPECT_EQ(unanswered.get(), "I/O error: server was shutdown while waiting for newConversation response");
        EXPECT_EQ(co_await rx.receive(), ExecutorExitResult::Failure);
    };
    orvanta::testing::run_async(io, test(), 10s);
    const std::vector<std::string> want = {
        R"(response {"id":2,"result":{"ok":true}})",
        R"(response {"id":1,"result":{"userAgent":"slow"}})",
        "stopped Codex app server closed its output before the turn completed",
    };
    EXPECT_EQ(recorder->events(), want);
}

}  // namespace
}  // namespace orvanta::executors::codex
