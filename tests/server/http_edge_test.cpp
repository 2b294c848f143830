// The listener's edge against raw sockets: framing, body limits, time-outs, the
// connection limit and clients that leave event streams and WebSockets. Each case runs
// with connections on strands of the listener's loop and on loops of their own, as the
// server runs them.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "server/http/listener.hpp"
#include "server/http/router.hpp"
#include "server/routes/events.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/wait.hpp"
#include "utils/broadcast.hpp"
#include "utils/msg_store.hpp"
#include "utils/log_capture.hpp"
#include "utils/runtime.hpp"

namespace orvanta::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using utils::msg_store::LogItem;
using utils::msg_store::LogMsg;
using utils::msg_store::LogStream;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kUploadLimit = 3 * kMiB;
constexpr auto kHeaderTimeout = 300ms;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string chunked(std::size_t size) {
    std::string out;
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(kChunk, size - done);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        out += len;
        out.append(n, 'a');
        out += "\r\n";
        done += n;
    }
    return out + "0\r\n\r\n";
}

class HttpEdgeTest : public ::testing::TestWithParam<bool> {
protected:
    void start(std::size_t max_connections = 0, std::chrono::milliseconds header_timeout = kHeaderTimeout,
               std::chrono::milliseconds websocket_idle_timeout = kHeaderTimeout,
               std::chrono::milliseconds websocket_write_stall = 60s) {
        auto router = std::make_shared<Router>();
        auto size_of_body = [](Request& r) -> asio::awaitable<Response> {
            co_return Response::text(200, std::to_string(r.body.size()));
        };
        router->route("POST", "/echo", size_of_body);
        router->route("POST", "/upload", size_of_body, kUploadLimit);
        router->route("POST", "/own-refusal", size_of_body, kUploadLimit,
                      Response::json(400, R"({"success":false,"message":"too big for this route"})"));
        router->route("GET", "/api/health", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "OK"); });
        router->route("GET", "/events", [this](Request&) -> asio::awaitable<Response> {
            Response r;
            r.sse = [this](SseWriter& w) { return stream_events(w); };
            co_return r;
        });
        router->route("GET", "/ws", [this](Request&) -> asio::awaitable<Response> {
            Response r;
            r.websocket = [this](WebSocket& ws) { return hold_socket(ws); };
            co_return r;
        });
        router->route("GET", "/replay", [this](Request&) -> asio::awaitable<Response> {
            Response r;
            r.websocket = [this](WebSocket& ws) { return replay(ws); };
            co_return r;
        });
        router->route("GET", "/flood", [this](Request&) -> asio::awaitable<Response> {
            Response r;
            r.websocket = [this](WebSocket& ws) { return flood(ws); };
            co_return r;
        });
        ListenerOptions options;
        options.websocket_write_stall = websocket_write_stall;
        options.header_timeout = header_timeout;
        options.websocket_idle_timeout = websocket_idle_timeout;
        options.max_connections = max_connections;
        if (GetParam()) {
            loops_.emplace(2);
            options.connection_executor = [this] { return loops_->next(); };
        }
        port_ = testing::serve_on_loopback(io_.get_executor(), router, options);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    /// Opens /flood with a small receive buffer, so that what the client leaves unread
    /// backs up at the server soon.
    void open_flood(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws) {
        auto& socket = boost::beast::get_lowest_layer(ws).socket();
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        boost::beast::get_lowest_layer(ws).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        ws.handshake(host(), "/flood");
    }

    // Like the events route: live messages, a keep-alive comment after a quiet minute.
    asio::awaitable<void> stream_events(SseWriter& writer) {
        struct Ended {
            std::atomic<int>& count;
            ~Ended() { ++count; }
        } ended{sse_ended_};
        auto rx = std::make_shared<utils::broadcast::Receiver<LogMsg>>(events_.subscribe());
        auto stream = LogStream::from_fn([rx]() -> asio::awaitable<std::optional<LogItem>> {
            for (;;) {
                auto r = co_await rx->recv();
                if (auto* m = std::get_if<LogMsg>(&r)) co_return LogItem(std::move(*m));
                if (std::holds_alternative<utils::broadcast::Closed>(r)) co_return std::nullopt;
            }
        });
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(60s);
            auto next = co_await routes::next_or_timer(stream, timer);
            if (!next) {
                if (!co_await writer.keep_alive()) co_return;
                continue;
            }
            if (!*next) co_return;
            const auto event = (*next)->value().to_sse_event();
            if (!co_await writer.send(event.event, event.data)) co_return;
        }
    }

    asio::awaitable<void> hold_socket(WebSocket& ws) {
        for (;;) {
            auto frame = co_await ws.receive();
            if (!frame) break;
        }
        ws_ended_ = true;
    }

    // A history of kReplayed messages, all at hand: the forwarder writes them in batches.
    // Some are long enough to be sent from where they lie rather than copied.
    static constexpr int kReplayed = 20000;
    static std::string replayed_text(int i) {
        if (i == kReplayed / 2) return std::string(300 * 1024, 'b');
        if (i % 10 == 3) return std::string(1500, static_cast<char>('a' + i % 26)) + std::to_string(i);
        return "message " + std::to_string(i);
    }
    asio::awaitable<void> replay(WebSocket& ws) {
        std::vector<LogItem> items;
        for (int i = 0; i < kReplayed; ++i) items.emplace_back(LogMsg(utils::log_msg::Stdout{replayed_text(i)}));
        co_await routes::forward_log_stream(ws, LogStream::from_values(std::move(items)));
        ws_ended_ = true;
    }

    // Frames of 64 KiB for as long as the client takes them.
    asio::awaitable<void> flood(WebSocket& ws) {
        const std::string text(64 * 1024, 'f');
        while (co_await ws.send_text(text)) {
        }
        ws_ended_ = true;
    }

    // An event-stream client whose answer head has arrived.
    testing::RawConnection open_events() {
        testing::RawConnection c(port_);
        c.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        char buf[1024];
        timeval tv{0, 100'000};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) head.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
        return c;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread threads_[2];
    std::uint16_t port_ = 0;
    std::atomic<int> sse_ended_{0};
    std::atomic<bool> ws_ended_{false};
    // Outlives the streams' sender, whose end wakes the streams on their loops; then
    // what still waits on the loops goes with them.
    std::optional<utils::runtime::EventLoops> loops_;
    utils::broadcast::Sender<LogMsg> events_{64};
};

TEST_P(HttpEdgeTest, BadlyFramedRequestsAreAnsweredThenClosed) {
    start();
    const std::string h = "Host: " + host() + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"long URL", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
        {"URL past the header limit", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
        {"one huge header", "GET /api/health HTTP/1.1\r\n" + h + "X-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
        {"too many headers",
         [&] {
             std::string r = "GET /api/health HTTP/1.1\r\n" + h;
             for (int i = 0; i < 120; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
             return r + "\r\n";
         }(),
         431},
        {"NUL in a header value", "GET /api/health HTTP/1.1\r\n" + h + "X-Nul: a\0b\r\n\r\n"s, 400},
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"length then chunked", "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(5), 400},
        {"chunked then length", "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked(5), 400},
        {"other coding then length", "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"two different lengths", "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        // Read as having no body, the rest would pass for a second request.
        {"coding not ending in chunked",
         "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\nGET /api/health HTTP/1.1\r\n" + h + "\r\n", 400},
        {"chunked not last", "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked(5), 400},
        {"two Host headers", "GET /api/health HTTP/1.1\r\n" + h + h + "\r\n", 400},
        {"two Origin headers",
         "GET /api/health HTTP/1.1\r\n" + h + "Origin: http://" + host() + "\r\nOrigin: http://evil.example\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = testing::send_raw(port_, c.request);
        EXPECT_EQ(reply.status, c.status) << reply.text.substr(0, 200);
        EXPECT_EQ(count_of(reply.text, "HTTP/1.1 "), 1u) << reply.text.substr(0, 400);
        EXPECT_NE(reply.text.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(reply.closed);
    }

    // The same connection still serves well-framed requests one after the other.
    auto fine = testing::send_raw(port_, "GET /api/health HTTP/1.1\r\n" + h + "\r\nGET /api/health HTTP/1.1\r\n" + h +
                                             "Connection: close\r\n\r\n");
    EXPECT_EQ(count_of(fine.text, "HTTP/1.1 200"), 2u) << fine.text;
}

TEST_P(HttpEdgeTest, BodyLimitsHoldForEveryFraming) {
    start();
    struct Case {
        const char* path;
        std::size_t size;
        bool chunked;
        int status;
    };
    const std::size_t two = 2 * kMiB;
    const Case cases[] = {
        {"/echo", two, false, 200},
        {"/echo", two + 1, false, 413},
        {"/echo", two, true, 200},
        {"/echo", two + 1, true, 413},
        {"/echo", 100 * kMiB, false, 413},  // declared only: refused before any of it is read
        {"/upload", kUploadLimit, false, 200},
        {"/upload", kUploadLimit + 1, false, 413},
        {"/upload", kUploadLimit, true, 200},
        {"/upload", kUploadLimit + 1, true, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
        std::string request = "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
        if (c.chunked) {
            request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.size);
        } else if (c.size > 10 * kMiB) {
            request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(1000, 'a');
        } else {
            request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'a');
        }
        auto reply = testing::send_raw(port_, request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.closed);
        const auto body = reply.text.substr(reply.text.find("\r\n\r\n") + 4);
        if (c.status == 200) {
            EXPECT_EQ(body, std::to_string(c.size));
        } else {
            EXPECT_EQ(body, "Failed to buffer the request body: length limit exceeded");
        }
    }
}

// A route may answer a body over its limit in its own words; that refusal and the
// plain one are both logged at trace level, as every refused request is.
TEST_P(HttpEdgeTest, ARouteRefusesALongerBodyInItsOwnWordsAndRefusalsAreLogged) {
    const orvanta::testing::LogCaptureGuard logs(spdlog::level::trace);
    const auto& capture = logs.capture;
    start();
    struct Case {
        const char* path;
        std::size_t size;
        bool chunked;
        int status;
        std::string body;
    };
    const std::string own = R"({"success":false,"message":"too big for this route"})";
    const std::string plain = "Failed to buffer the request body: length limit exceeded";
    const Case cases[] = {
        {"/own-refusal", kUploadLimit, false, 200, std::to_string(kUploadLimit)},
        {"/own-refusal", kUploadLimit + 1, false, 400, own},
        {"/own-refusal", kUploadLimit + 1, true, 400, own},
        {"/echo", 2 * kMiB + 1, false, 413, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
        std::string request = "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
        if (c.chunked) {
            request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.size);
        } else {
            request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'a');
        }
        auto reply = testing::send_raw(port_, request);
        EXPECT_EQ(reply.status, c.status);
        const auto head_end = reply.text.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << reply.text;
        EXPECT_EQ(reply.text.substr(head_end + 4), c.body);
        if (c.status == 400) {
            EXPECT_NE(reply.text.find("application/json"), std::string::npos) << reply.text;
        }
    }
    const auto logged = capture->find(spdlog::level::trace, "rejecting request");
    ASSERT_EQ(logged.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(logged[i].starts_with("rejecting request status=400 body=")) << logged[i];
        EXPECT_NE(logged[i].find("too big for this route"), std::string::npos) << logged[i];
        EXPECT_TRUE(logged[i].ends_with(" kind=LengthLimitError")) << logged[i];
    }
    EXPECT_EQ(logged[2], "rejecting request status=413 body=\"" + plain + "\" kind=LengthLimitError");
}

// A client that keeps sending a refused body, however slowly, reads the answer: the
// rest of its body is read, not cut off with a reset while it is still on its way.
TEST_P(HttpEdgeTest, ARefusedBodySentWithPausesStillGetsItsAnswer) {
    start();
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr int kPieces = 6;
    constexpr auto kPause = 500ms;
    for (const bool is_chunked : {false, true}) {
        SCOPED_TRACE(is_chunked ? "chunked, refused at the limit" : "with a length, refused before the body");
        testing::RawConnection c(port_);
        ASSERT_TRUE(c.connected());
        std::string head = "POST /upload HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
        std::vector<std::string> pieces;
        if (is_chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            // Past the limit at once: the refusal comes while the rest is still to send.
            std::string over = chunked(kUploadLimit + 1);
            head += over.substr(0, over.size() - 5);
            for (int i = 0; i < kPieces; ++i) pieces.push_back("10000\r\n" + std::string(kPiece, 'a') + "\r\n");
            pieces.back() += "0\r\n\r\n";
        } else {
            head += "Content-Length: " + std::to_string(kUploadLimit + kPieces * kPiece) + "\r\n\r\n";
            head += std::string(kUploadLimit, 'a');
            for (int i = 0; i < kPieces; ++i) pieces.emplace_back(kPiece, 'a');
        }
        ASSERT_TRUE(c.send(head));
        for (const auto& piece : pieces) {
            std::this_thread::sleep_for(kPause);
            ASSERT_TRUE(c.send(piece));
        }
        std::string out;
        EXPECT_TRUE(c.read_until_closed(out, 10s));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
        EXPECT_NE(out.find("length limit exceeded"), std::string::npos) << out;
    }
}

TEST_P(HttpEdgeTest, HeadersAndIdleConnectionsTimeOut) {
    start();
    const auto since = [](auto t0) { return std::chrono::steady_clock::now() - t0; };

    // Half a header, then silence: closed without an answer.
    {
        testing::RawConnection c(port_);
        const auto t0 = std::chrono::steady_clock::now();
        c.send("GET /api/health HTTP/1.1\r\nHo");
        std::string out;
        // Never closed, it would read on until the quiet time: only that fault reaches it.
        EXPECT_TRUE(c.read_until_closed(out, 30s));
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_GE(since(t0), kHeaderTimeout - 50ms);
    }
    // A keep-alive connection after its answer: closed once the wait for the next header runs out.
    {
        testing::RawConnection c(port_);
        c.send("GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.read_until_closed(out, 30s));
        EXPECT_EQ(count_of(out, "HTTP/1.1 200"), 1u) << out;
        EXPECT_GE(since(t0), kHeaderTimeout - 50ms);
    }
}

// A header that arrives in pieces, in time as a whole, is answered. The wait for the
// header is long here, so that no pause of a loaded machine makes it late.
TEST_P(HttpEdgeTest, HeaderSentInPiecesIsAnswered) {
    start(0, 30s);
    testing::RawConnection c(port_);
    // Each piece is read by the server before the next is sent, so that it reads them apart.
    c.send("GET /api/health HTTP/1.1\r\n");
    ASSERT_TRUE(testing::wait_until([&] { return c.read_by_peer(); }));
    c.send("Host: " + host() + "\r\n");
    ASSERT_TRUE(testing::wait_until([&] { return c.read_by_peer(); }));
    c.send("Connection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(c.read_until_closed(out, 30s));
    EXPECT_EQ(count_of(out, "HTTP/1.1 200"), 1u) << out;
}

TEST_P(HttpEdgeTest, EventStreamEndsAsSoonAsTheClientLeaves) {
    start();
    auto client = open_events();
    ASSERT_TRUE(testing::wait_until([&] { return events_.receiver_count() == 1; }));
    events_.send(LogMsg(utils::log_msg::Stdout{"hello"}));
    std::string seen;
    // Until the event is there, however slowly it comes: the stream stays open meanwhile.
    for (int i = 0; i < 100 && seen.find("data: hello") == std::string::npos; ++i) {
        ASSERT_FALSE(client.read_until_closed(seen, 300ms)) << seen;
    }
    EXPECT_NE(seen.find("data: hello"), std::string::npos) << seen;

    // The stream's own keep-alive is a minute away: only watching the socket can notice.
    // Within the wait's 30 s, well before it.
    client.close();
    ASSERT_TRUE(testing::wait_until([&] { return sse_ended_ == 1 && events_.receiver_count() == 0; }));
}

TEST_P(HttpEdgeTest, WebSocketOutlivesTheRequestDeadlineAndItsOwnIdleTime) {
    start();
    namespace beast = boost::beast;
    asio::io_context client_io;
    beast::websocket::stream<beast::tcp_stream> ws(client_io);
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.handshake(host(), "/ws");
    beast::flat_buffer buffer;
    beast::error_code read_ec;
    bool read_done = false;
    // A pending read answers the server's pings, as a browser does.
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        read_ec = ec;
        read_done = true;
    });
    client_io.run_for(kHeaderTimeout * 5);
    EXPECT_FALSE(read_done) << read_ec.message();
    EXPECT_FALSE(ws_ended_);

    beast::get_lowest_layer(ws).close();
    client_io.run_for(100ms);
    EXPECT_TRUE(testing::wait_until([&] { return ws_ended_.load(); }));
}

// A client that takes nothing of a pending write for the stall time is closed, and
// the closing logged; it would otherwise hold the socket and what is queued for it
// for as long as it stays (it answers no ping, but its idle time is long).
TEST_P(HttpEdgeTest, AWebSocketWhoseClientTakesNothingIsClosedAfterTheStallTime) {
    testing::LogCaptureGuard logs;
    start(0, kHeaderTimeout, 60s, 500ms);
    namespace beast = boost::beast;
    asio::io_context client_io;
    beast::websocket::stream<beast::tcp_stream> ws(client_io);
    open_flood(ws);
    // The client reads nothing from here on.
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return ws_ended_.load(); }, 20s));
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "took nothing of a pending write for 500 ms").size(), 1u);
}

// A client that reads slowly takes something of every stall time, though its server's
// send buffer (megabytes on loopback) takes nothing new for far longer: it is read
// from its acknowledgements, and kept. Once it reads nothing more, it is closed.
TEST_P(HttpEdgeTest, AWebSocketWhoseClientReadsSlowlyIsNotClosedAsStalled) {
    testing::LogCaptureGuard logs;
    constexpr auto kStall = 2s;
    start(0, kHeaderTimeout, 60s, kStall);
    namespace beast = boost::beast;
    asio::io_context client_io;
    beast::websocket::stream<beast::tcp_stream> ws(client_io);
    open_flood(ws);
    ws.read_message_max(0);
    // About 10 KB/s for three stall times: far less than a third of the server's
    // send buffer in each.
    std::size_t read = 0;
    const auto until = std::chrono::steady_clock::now() + 3 * kStall;
    while (std::chrono::steady_clock::now() < until) {
        char buf[1024];
        beast::error_code ec;
        read += ws.read_some(asio::buffer(buf), ec);
        ASSERT_FALSE(ec) << "after " << read << " bytes: " << ec.message();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(ws_ended_);
    EXPECT_TRUE(logs.capture->find(spdlog::level::warn, "took nothing of a pending write").empty());
    // From here on it reads nothing.
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return ws_ended_.load(); }, 20s));
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "took nothing of a pending write for 2000 ms").size(), 1u);
}

// A client that reads a long stream slowly is there, however long past the idle
// time it reads: the ping never waits behind its frames. Once it reads nothing more it
// is closed in the stall time; one that reads nothing and answers no ping while nothing
// is queued for it is closed once the idle time has passed.
TEST_P(HttpEdgeTest, AWebSocketReadSlowlyPastItsIdleTimeStaysOpen) {
    testing::LogCaptureGuard logs;
    constexpr auto kIdle = 1s;
    constexpr auto kStall = 2s;
    start(0, kHeaderTimeout, kIdle, kStall);
    namespace beast = boost::beast;
    {
        asio::io_context client_io;
        beast::websocket::stream<beast::tcp_stream> ws(client_io);
        open_flood(ws);
        ws.read_message_max(0);
        // About 8 KB/s for four idle times.
        std::size_t read = 0;
        const auto until = std::chrono::steady_clock::now() + 4 * kIdle;
        while (std::chrono::steady_clock::now() < until) {
            char buf[800];
            beast::error_code ec;
            read += ws.read_some(asio::buffer(buf), ec);
            ASSERT_FALSE(ec) << "after " << read << " bytes: " << ec.message();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(ws_ended_);
        EXPECT_TRUE(logs.capture->find(spdlog::level::warn, "WebSocket for /flood").empty());
        // From here on it reads nothing.
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(orvanta::testing::wait_until([&] { return ws_ended_.load(); }, 20s));
        // Counted from the last bytes it took, a little before this read.
        EXPECT_GE(std::chrono::steady_clock::now() - stopped, kStall / 2);
        EXPECT_EQ(logs.capture->find(spdlog::level::warn, "took nothing of a pending write for 2000 ms").size(), 1u);
    }
    ws_ended_ = false;
    asio::io_context client_io;
    beast::websocket::stream<beast::tcp_stream> ws(client_io);
    // Before the handshake: the server counts the idle time from the last bytes it
    // read, the handshake's, which a loaded machine may read well before the client's
    // handshake call returns here.
    const auto opened = std::chrono::steady_clock::now();
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.handshake(host(), "/ws");
    // No read: the server's ping goes unanswered.
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return ws_ended_.load(); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kIdle);
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "answered no ping for 1000 ms").size(), 1u);
}

// Frames written together still arrive as one message each, in order, with the
// client's ping answered on the way, and the closing handshake completes whether the
// client closes after the last message or in the middle of the replay.
TEST_P(HttpEdgeTest, WebSocketBatchesArriveAsSingleMessagesAndCloseCleanly) {
    // The server's ping waits behind the replayed frames until this client reads them:
    // on a loaded machine that takes longer than the short idle time of the other tests,
    // and the server would rightly take the client for gone.
    start(0, kHeaderTimeout, 30s);
    namespace beast = boost::beast;
    for (const int read_before_close : {kReplayed, 100}) {
        ws_ended_ = false;
        asio::io_context client_io;
        beast::websocket::stream<beast::tcp_stream> ws(client_io);
        beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        ws.handshake(host(), "/replay");
        ws.read_message_max(1024 * 1024);
        bool ponged = false;
        ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
            if (kind == beast::websocket::frame_type::pong) ponged = true;
        });
        for (int i = 0; i < read_before_close; ++i) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws.read(buffer, ec);
            ASSERT_FALSE(ec) << i << ": " << ec.message();
            ASSERT_TRUE(ws.got_text());
            const auto frame = utils::json::Json::parse(beast::buffers_to_string(buffer.data()));
            ASSERT_EQ(frame, (utils::json::Json{{"Stdout", replayed_text(i)}})) << i;
            if (i == 50) ws.ping({});
        }
        // The pong comes among the frames or after the last: a pending read sees it. The
        // close then ends that read, and completes once the server's close frame is back.
        beast::flat_buffer rest;
        ws.async_read(rest, [](beast::error_code, std::size_t) {});
        if (read_before_close == kReplayed) {
            for (int i = 0; i < 100 && !ponged; ++i) client_io.run_for(10ms);
            EXPECT_TRUE(ponged);
        }
        std::optional<beast::error_code> close_ec;
        ws.async_close(beast::websocket::close_code::normal, [&](beast::error_code ec) { close_ec = ec; });
        for (int i = 0; i < 500 && !close_ec; ++i) client_io.run_for(10ms);
        ASSERT_TRUE(close_ec) << read_before_close;
        EXPECT_FALSE(*close_ec) << read_before_close << ": " << close_ec->message();
        EXPECT_TRUE(testing::wait_until([&] { return ws_ended_.load(); })) << read_before_close;
    }
}

TEST_P(HttpEdgeTest, FullTableClosesWaitingConnectionsBeforeRefusingNewOnes) {
    constexpr std::size_t kLimit = 16;
    // Waiting connections must not simply time out here.
    start(kLimit, 30s);

    // Three times the limit of connections that never finish a header: each new
    // one pushes out the longest-waiting one, and the health check still answers.
    std::vector<testing::RawConnection> waiting;
    for (std::size_t i = 0; i < 3 * kLimit; ++i) {
        waiting.emplace_back(port_);
        waiting.back().send("GET /api/health HTTP/1.1\r\n");
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::http_request(port_, "GET", "/api/health").status, 200);
    std::string out;
    EXPECT_TRUE(waiting.front().read_until_closed(out, 30s));
    waiting.clear();

    // A table full of busy connections refuses the next one at once ...
    std::vector<testing::RawConnection> streams;
    for (std::size_t i = 0; i < kLimit; ++i) streams.push_back(open_events());
    ASSERT_TRUE(testing::wait_until([&] { return events_.receiver_count() == kLimit; }));
    // (A waiting connection closed above may not have left the table yet and
    // make room once more; there are at most as many as the limit.)
    bool refused = false;
    for (std::size_t i = 0; i <= kLimit && !refused; ++i) {
        testing::RawConnection extra(port_);
        extra.send("GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
        std::string answer;
        EXPECT_TRUE(extra.read_until_closed(answer, 30s));
        refused = answer.empty();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(events_.receiver_count(), kLimit);  // no stream was closed to make room
    // ... until one of them leaves.
    streams.front().close();
    ASSERT_TRUE(testing::wait_until([&] { return events_.receiver_count() == kLimit - 1; }));
    ASSERT_TRUE(testing::wait_until([&] { return testing::http_request(port_, "GET", "/api/health").status == 200; }));
}

INSTANTIATE_TEST_SUITE_P(Connections, HttpEdgeTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "OnLoopsOfTheirOwn" : "OnStrands");
});

}  // namespace
}  // namespace orvanta::server::http
