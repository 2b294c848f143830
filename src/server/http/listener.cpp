#include "server/http/listener.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>

#include "server/error.hpp"
#include "server/http/limits.hpp"
#include "server/http/websocket_stream.hpp"
#include "utils/log.hpp"
#include "utils/memory.hpp"
#include "utils/process.hpp"

namespace orvanta::server::http {
namespace {

/// An id for one request: random, so that ids of two runs of the server do not meet in a log.
std::string next_request_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits "host:port" and "[v6]:port"; the port part is empty when absent.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return {text, {}};
        std::string_view host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') return {host, rest.substr(1)};
        return {host, {}};
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

bool state_changing(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool is_mcp_path(std::string_view path) { return path == "/mcp" || path.substr(0, 5) == "/mcp/"; }

class BeastSse final : public SseWriter {
public:
    explicit BeastSse(beast::tcp_stream& s) : stream_(s) {}

    asio::awaitable<bool> send(std::string_view event, std::string_view data) override {
        std::string frame;
        append_event(frame, event, data);
        co_return co_await write(frame);
    }

    // The same bytes as one `send` each, in one write.
    asio::awaitable<bool> send_all(std::span<const SseEventText> events) override {
        std::string frames;
        for (const auto& e : events) append_event(frames, e.event, e.data);
        co_return co_await write(frames);
    }

    asio::awaitable<bool> keep_alive() override { co_return co_await write(":\n\n"); }

private:
    static void append_event(std::string& frame, std::string_view event, std::string_view data) {
        if (!event.empty()) {
            frame += "event: ";
            frame += event;
            frame += "\n";
        }
        std::size_t start = 0;
        // Each line of the payload travels as its own data field.
        while (true) {
            auto nl = data.find('\n', start);
            frame += "data: ";
            frame += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            frame += "\n";
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        frame += "\n";
    }

    asio::awaitable<bool> write(const std::string& text) {
        beast::error_code ec;
        stream_.expires_never();
        co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    beast::tcp_stream& stream_;
};

using WebSocketStream = beast::websocket::stream<HeldWriteStream>;

class BeastWebSocket final : public WebSocket {
public:
    explicit BeastWebSocket(WebSocketStream& ws) : ws_(ws) {}

    asio::awaitable<bool> send_text(std::string_view text) override {
        const Sending sending(*this);
        beast::error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // Each message is framed as on its own; the frames reach the socket in one write,
    // which takes the texts where they lie (they outlive this call).
    asio::awaitable<bool> send_texts(std::span<const std::string_view> texts) override {
        if (texts.empty()) co_return true;
        if (texts.size() == 1) co_return co_await send_text(texts.front());
        const Sending sending(*this);
        beast::error_code ec;
        ws_.text(true);
        ws_.next_layer().hold(true);
        for (std::size_t i = 0; i < texts.size() && !ec; ++i) {
            co_await ws_.async_write(asio::buffer(texts[i].data(), texts[i].size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        const bool written = co_await ws_.next_layer().release();
        co_return !ec && written;
    }

    asio::awaitable<std::optional<std::string>> receive() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        heard();
        co_return beast::buffers_to_string(buffer.data());
    }

    asio::awaitable<void> close() override {
        beast::error_code ec;
        co_await ws_.async_close(beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> close_with(std::uint16_t code, std::string_view reason) override {
        beast::error_code ec;
        beast::websocket::close_reason why(code);
        why.reason.assign(reason.data(), reason.size());
        co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    }

    /// Whether a send is under way.
    bool sending() const { return sends_ != 0; }
    /// Counts something heard from the client: a message, a ping or a pong.
    void heard() { ++heard_; }
    std::uint64_t heard_count() const { return heard_; }
    /// Bytes the socket has taken so far.
    std::uint64_t written() const { return ws_.next_layer().written(); }

private:
    struct Sending {
        explicit Sending(BeastWebSocket& s) : socket(s) { ++socket.sends_; }
        ~Sending() { --socket.sends_; }
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;
        BeastWebSocket& socket;
    };

    WebSocketStream& ws_;
    int sends_ = 0;
    std::uint64_t heard_ = 0;
};

// Bytes of `written` the client has taken: what is handed to the kernel, less what
// it has yet to send or see acknowledged. A large send buffer takes megabytes from a
// client that reads slowly, and then nothing for minutes while that client reads
// on: only the acknowledgements show such a client's progress. With no way to ask
// the kernel, what it was handed.
std::uint64_t taken_by_client(int fd, std::uint64_t written) {
    int unsent = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return written;
    const auto queued = static_cast<std::uint64_t>(unsent);
    return queued > written ? 0 : written - queued;
}

// Keeps a WebSocket open while its client is there, and closes it once it is not:
// - with a send under way, a client that takes nothing of it for `stall` is closed: a
//   page that reads nothing would otherwise hold its frames, and its turn's
//   conversation, for as long as it stays open; one that takes something, however
//   little, is there;
// - with nothing queued ahead, a client heard from and taking nothing for half of
//   `idle` is pinged, and closed when it answers nothing in the other half.
// A ping never waits behind queued frames, so a client that reads a long stream slowly
// is never taken for gone. Runs until cancelled.
asio::awaitable<void> keep_while_present(WebSocketStream& ws, BeastWebSocket& socket, std::chrono::milliseconds stall,
                                         std::chrono::milliseconds idle, std::string path) {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto look = std::max(std::min(stall, idle) / 4, std::chrono::milliseconds(10));
    auto taken = [&] { return taken_by_client(beast::get_lowest_layer(ws).socket().native_handle(), socket.written()); };
    auto stalled_since = Clock::now();
    auto quiet_since = Clock::now();
    std::optional<Clock::time_point> pinged_at;
    std::uint64_t last_taken = taken();
    std::uint64_t last_heard = socket.heard_count();
    auto close_socket = [&](const char* why, std::chrono::milliseconds after) {
        utils::logger("server::http::listener")->warn("WebSocket for {} {} for {} ms: closing it", path, why, after.count());
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    };
    for (;;) {
        timer.expires_after(look);
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const auto now = Clock::now();
        const std::uint64_t now_taken = taken();
        const std::uint64_t now_heard = socket.heard_count();
        const bool progress = now_taken != last_taken;
        if (progress || now_heard != last_heard) {
            quiet_since = now;
            pinged_at.reset();
        }
        last_taken = now_taken;
        last_heard = now_heard;
        bool closing = false;
        // Queued ahead: a send under way, or bytes the kernel holds for the client.
        if (socket.sending() || now_taken < socket.written()) {
            if (progress) stalled_since = now;
            if (now - stalled_since >= stall) {
                close_socket("took nothing of a pending write", stall);
                closing = true;
            }
        } else {
            stalled_since = now;
            if (pinged_at && now - *pinged_at >= idle / 2) {
                close_socket("answered no ping", idle);
                closing = true;
            } else if (!pinged_at && now - quiet_since >= idle / 2) {
                pinged_at = now;
                // Nothing is queued ahead of it; a client that takes not even the ping
                // within the stall time is stalled.
                asio::steady_timer bound(ex, stall);
                auto outcome = co_await (ws.async_ping({}, asio::as_tuple(asio::use_awaitable)) ||
                                         bound.async_wait(asio::as_tuple(asio::use_awaitable)));
                if (outcome.index() == 1) {
                    close_socket("took nothing of a ping", stall);
                    closing = true;
                }
                // The ping's own bytes say nothing of the client.
                last_taken = taken();
            }
        }
        if (closing) {
            // Waits for the handler to end (its writes fail now), which cancels this.
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
    }
}

// Takes the body over: a board's list is megabytes, copied for nothing.
bhttp::response<bhttp::string_body> to_beast(Response&& r, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kTargetLimit = 16 * 1024;
constexpr std::size_t kHeaderCountLimit = 100;
constexpr auto kBodyTimeout = std::chrono::minutes(5);
constexpr auto kWriteTimeout = std::chrono::minutes(5);
constexpr auto kRefusalWriteTimeout = std::chrono::seconds(10);
// A refused body is read to its end for as long as it keeps coming: a client on a
// loaded machine can pause for seconds between its writes, and one reset while still
// sending loses the answer. Past these bounds the client is not sending its body but
// holding the connection.
constexpr auto kLingerTotal = std::chrono::seconds(30);
constexpr auto kLingerQuiet = std::chrono::seconds(10);
constexpr std::uint64_t kLingerBytes = 256ull * 1024 * 1024;
constexpr auto kWarningInterval = std::chrono::seconds(10);
constexpr std::size_t kMaxPendingCloses = 32;

// Every open connection, and which of them wait for a request header: those are
// the ones closed first when the table is full or descriptors run out, since
// closing them loses no work. Shared by the accept loop and all sessions, which
// run on strands of their own.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    struct Entry : std::enable_shared_from_this<Entry> {
        explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
        const asio::any_io_executor strand;
        beast::tcp_stream* stream = nullptr;  // used on `strand` only
        std::optional<std::uint64_t> idle_key;  // under the table's mutex
        bool chosen = false;                    // under the table's mutex
    };
    using Ref = std::shared_ptr<Entry>;

    explicit Connections(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }

    /// Registers a new connection, making room when the table is full; null when
    /// every open connection is busy. A new connection has sent no header yet: it
    /// counts as waiting for one from now on, not only once its session has started
    /// on its own loop, or a flood of them would find every connection busy.
    Ref admit(asio::any_io_executor strand) {
        std::lock_guard lock(mu_);
        if (open_ >= limit_ && !close_oldest_idle_locked()) return nullptr;
        ++open_;
        auto entry = std::make_shared<Entry>(std::move(strand));
        entry->idle_key = next_key_++;
        idle_.emplace(*entry->idle_key, entry);
        return entry;
    }

    void release(Entry& e) {
        std::lock_guard lock(mu_);
        if (e.idle_key) idle_.erase(*e.idle_key);
        e.idle_key.reset();
        --open_;
    }

    /// Marks the connection as waiting for a request header (or not). A
    /// connection chosen for closing that got its header in time carries on; one
    /// chosen while it waits stays chosen.
    void set_idle(Entry& e, bool idle) {
        std::lock_guard lock(mu_);
        if (idle) {
            if (e.idle_key || e.chosen) return;
            e.idle_key = next_key_++;
            idle_.emplace(*e.idle_key, e.shared_from_this());
            return;
        }
        e.chosen = false;
        if (e.idle_key) {
            idle_.erase(*e.idle_key);
            e.idle_key.reset();
        }
    }

    /// Closes the connection that has waited longest for its request header.
    bool close_oldest_idle() {
        std::lock_guard lock(mu_);
        return close_oldest_idle_locked();
    }

    /// Connections chosen for closing whose close has not run yet: each still
    /// holds its descriptor.
    std::size_t pending_closes() {
        std::lock_guard lock(mu_);
        return pending_closes_;
    }

    /// Whether a warning about the limits may be logged now (one per interval).
    bool warning_due() {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (warned_ && now - *warned_ < kWarningInterval) return false;
        warned_ = now;
        return true;
    }

    /// Ties a session's stream to its entry; the stream is forgotten and the
    /// entry released when the session ends.
    class Registration {
    public:
        Registration(std::shared_ptr<Connections> table, Ref entry, beast::tcp_stream& stream)
            : table_(std::move(table)), entry_(std::move(entry)) {
            entry_->stream = &stream;
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() {
            entry_->stream = nullptr;
            table_->release(*entry_);
        }
        void idle(bool value) { table_->set_idle(*entry_, value); }
        /// The stream leaves the session's hands (a WebSocket takes it over).
        void forget_stream() {
            idle(false);
            entry_->stream = nullptr;
        }

    private:
        std::shared_ptr<Connections> table_;
        Ref entry_;
    };

private:
    bool close_oldest_idle_locked() {
        if (idle_.empty()) return false;
        auto it = idle_.begin();
        Ref victim = std::move(it->second);
        idle_.erase(it);
        victim->idle_key.reset();
        victim->chosen = true;
        ++pending_closes_;
        // Closed on the session's own strand, where its stream lives; a session
        // that ended meanwhile has forgotten its stream.
        auto strand = victim->strand;
        asio::post(strand, [self = shared_from_this(), victim = std::move(victim)] { self->close_if_chosen(*victim); });
        return true;
    }

    void close_if_chosen(Entry& e) {
        {
            std::lock_guard lock(mu_);
            --pending_closes_;
            if (!e.chosen) return;
            e.chosen = false;
        }
        if (e.stream != nullptr) {
            beast::error_code ec;
            e.stream->socket().close(ec);
        }
    }

    const std::size_t limit_;
    std::mutex mu_;
    std::size_t open_ = 0;
    std::size_t pending_closes_ = 0;
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, Ref> idle_;  // oldest first
    std::optional<std::chrono::steady_clock::time_point> warned_;
};

// Parse failures of a request header that earn an answer; a closed, reset or
// timed-out connection gets none.
bool is_framing_error(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::short_read;
}

// The length of a body still on its way when nothing declared it.
constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();

// After an answer that ends the connection: reads and drops what the client
// still sends (the rest of a refused body), so that closing with unread data
// does not reset the connection before the client has read the answer.
// `expected` is the number of body bytes the client declared, if it did.
asio::awaitable<void> linger(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::uint64_t expected) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::uint64_t left = kLingerBytes;
    if (expected != kUnknownLength) left = std::min(left, expected - std::min<std::uint64_t>(expected, buffer.size()));
    buffer.consume(buffer.size());
    std::vector<char> scratch(16 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
    while (left > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        stream.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerQuiet, deadline - now));
        const std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        left -= std::min<std::uint64_t>(left, n);
    }
    stream.socket().close(ec);
}

// Answers with `response`, then closes the connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version,
                             Response response, std::uint64_t expected = kUnknownLength) {
    auto res = to_beast(std::move(response), version, false);
    beast::error_code ec;
    stream.expires_after(kRefusalWriteTimeout);
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await linger(stream, buffer, expected);
}

// Answers with `status` and a plain-text body, then closes the connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version, unsigned status,
                             std::string_view body, std::uint64_t expected = kUnknownLength) {
    Response response = Response::text(status, std::string(body));
    co_await refuse(stream, buffer, version, std::move(response), expected);
}

// A body longer than its route takes: the route's own answer, or the plain-text 413.
Response too_large_answer(const std::optional<Router::Match>& match) {
    Response response = Response::text(413, "Failed to buffer the request body: length limit exceeded");
    if (match && match->too_large) response = *match->too_large;
    log_rejection(response.status, response.body, "LengthLimitError");
    return response;
}

// The framing rules Beast's parser leaves to its user: the status and text of
// a refusal, or status 0.
std::pair<unsigned, std::string> check_header(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    if (head.target().size() > kTargetLimit) return {414, "URI Too Long"};
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > kHeaderCountLimit) {
        return {431, "Request Header Fields Too Large"};
    }
    if (head.count(bhttp::field::host) > 1) return {400, "Bad Request: more than one Host header"};
    if (head.count(bhttp::field::origin) > 1) return {400, "Bad Request: more than one Origin header"};
    if (head.count(bhttp::field::transfer_encoding) > 0) {
        if (head.count(bhttp::field::content_length) > 0) {
            return {400, "Bad Request: both Content-Length and Transfer-Encoding"};
        }
        // Anything but a final "chunked" leaves the body's end unknown.
        if (!parser.chunked()) return {400, "Bad Request: Transfer-Encoding must end in chunked"};
    }
    return {0, {}};
}

// Streams events until the handler ends or the client goes away, whichever
// comes first; the other side is cancelled.
asio::awaitable<void> run_event_stream(const Response& response, SseWriter& writer, const std::string& path) {
    try {
        co_await response.sse(writer);
    } catch (const std::exception& e) {
        // A cancelled stream ends with an error too; only other failures are news.
        if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
            se == nullptr || se->code() != asio::error::operation_aborted) {
            utils::logger("server::http::listener")->warn("Event stream {} ended with an error: {}", path, e.what());
        }
    }
}

// Runs a WebSocket's handler; a failure is logged.
asio::awaitable<void> run_websocket(const Response& response, WebSocket& socket, const std::string& path) {
    try {
        co_await response.websocket(socket);
    } catch (const std::exception& e) {
        utils::logger("server::http::listener")->warn("WebSocket handler for {} ended with an error: {}", path, e.what());
    }
}

// Ends when the client closes its side or the connection fails. A client of an
// event stream sends nothing; whatever it does send is dropped.
asio::awaitable<void> watch_for_close(tcp::socket& socket) {
    std::array<char, 512> scratch{};
    for (;;) {
        beast::error_code ec;
        co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Asks for the freed memory to go back once nothing has ended for a while.
struct QuietTrim {
    QuietTrim() = default;
    QuietTrim(const QuietTrim&) = delete;
    QuietTrim& operator=(const QuietTrim&) = delete;
    ~QuietTrim() { utils::memory::trim_when_quiet(); }
};

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router, AccessPolicy policy,
                              ListenerOptions options, std::shared_ptr<Connections> table, Connections::Ref entry) {
    auto log = utils::logger("server::http::listener");
    beast::tcp_stream stream(std::move(socket));
    Connections::Registration registration(std::move(table), std::move(entry), stream);
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The route decides the body limit once the header is known.
        parser.body_limit(boost::none);
        beast::error_code ec;
        registration.idle(true);
        stream.expires_after(options.header_timeout);
        co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        registration.idle(false);
        if (ec == bhttp::error::header_limit) {
            // The parser takes the request line as soon as it is whole.
            if (!parser.get().method_string().empty()) {
                co_await refuse(stream, buffer, 11, 431, "Request Header Fields Too Large");
            } else {
                co_await refuse(stream, buffer, 11, 414, "URI Too Long");
            }
            co_return;
        }
        if (is_framing_error(ec)) {
            const std::string text = "Bad Request: " + ec.message();
            co_await refuse(stream, buffer, 11, 400, text);
            co_return;
        }
        if (ec) co_return;

        auto& head = parser.get();
        const unsigned version = head.version();
        const auto framing = check_header(parser);
        if (framing.first != 0) {
            co_await refuse(stream, buffer, version, framing.first, framing.second);
            co_return;
        }
        // What the client declared, for reading the rest of a refused body.
        std::uint64_t declared = kUnknownLength;
        if (auto length = parser.content_length()) declared = *length;

        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const bool keep_alive = head.keep_alive();
        const bool upgrade = beast::websocket::is_upgrade(head);

        auto host = req.header("Host");
        if (!host || !policy.host_allowed(*host)) {
            std::string shown;
            if (host) shown = std::string(*host);
            log->warn("Refused request for {} with Host {:?}", req.path, shown);
            co_await refuse(stream, buffer, version, 403, "Forbidden: unexpected Host header", declared);
            co_return;
        }
        if (auto origin = req.header("Origin");
            origin && (state_changing(req.method) || upgrade || is_mcp_path(req.path)) && !policy.origin_allowed(*origin)) {
            log->warn("Refused {} {} from origin {:?}", req.method, req.path, std::string(*origin));
            co_await refuse(stream, buffer, version, 403, "Forbidden: cross-origin request", declared);
            co_return;
        }

        auto match = router->match(req.method, req.path);
        std::size_t body_limit = kDefaultBodyLimit;
        if (match) body_limit = match->body_limit;
        if (!parser.is_done()) {
            // A declared length over the limit is refused before a byte of the body is read.
            if (declared != kUnknownLength && declared > body_limit) {
                Response refusal = too_large_answer(match);
                co_await refuse(stream, buffer, version, std::move(refusal), declared);
                co_return;
            }
            parser.body_limit(body_limit);
            stream.expires_after(kBodyTimeout);
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::body_limit) {
                Response refusal = too_large_answer(match);
                co_await refuse(stream, buffer, version, std::move(refusal));
                co_return;
            }
            if (ec) {
                const std::string text = "Failed to buffer the request body: " + ec.message();
                log_rejection(400, text, "FailedToBufferBody");
                co_await refuse(stream, buffer, version, 400, text);
                co_return;
            }
        }
        req.body = std::move(parser.get().body());

        Response response;
        try {
            response = co_await router->dispatch(req, std::move(match));
        } catch (...) {
            // Every handler failure leaves in the one form of the error mapping.
            response = failure_response(req, std::current_exception());
        }
        if (response.status >= 500) {
            req.id = next_request_id();
            log_server_failure(req, response);
            response.headers.emplace_back("X-Request-Id", req.id);
        }

        if (response.websocket && upgrade) {
            // A stream's frames and buffers are freed on whichever threads sent them:
            // once the streams of a burst have all ended, that memory goes back.
            const QuietTrim trim_after;
            registration.forget_stream();
            WebSocketStream ws(std::move(stream));
            // The WebSocket keeps time itself; the request's deadline must not end it.
            beast::get_lowest_layer(ws).expires_never();
            // Frames are gathered into writes here already: a last small write must not
            // wait for the peer's delayed acknowledgement of the one before.
            beast::error_code nodelay_ec;
            beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
            // Whether the client is still there is judged by keep_while_present: the
            // stream's own idle timer counts only what comes in, and its ping waits
            // behind every frame queued for a client that reads slowly.
            auto timeouts = beast::websocket::stream_base::timeout::suggested(beast::role_type::server);
            timeouts.idle_timeout = beast::websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            ws.set_option(timeouts);
            // A message leaves as one frame: cut into 4 KiB fragments, a log chunk cost
            // a pass through the write path per fragment, for a browser that joins them.
            ws.auto_fragment(false);
            co_await ws.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            BeastWebSocket socket_view(ws);
            ws.control_callback([&socket_view](beast::websocket::frame_type, beast::string_view) { socket_view.heard(); });
            auto ex = co_await asio::this_coro::executor;
            auto handling = asio::co_spawn(ex, run_websocket(response, socket_view, req.path), asio::deferred);
            auto watching = asio::co_spawn(ex,
                                           keep_while_present(ws, socket_view, options.websocket_write_stall,
                                                              options.websocket_idle_timeout, req.path),
                                           asio::deferred);
            auto group = asio::experimental::make_parallel_group(std::move(handling), std::move(watching));
            auto first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            auto outcome = co_await std::move(first);
            (void)outcome;
            co_return;
        }
        if (response.sse) {
            const QuietTrim trim_after;
            bhttp::response<bhttp::empty_body> res{bhttp::status::ok, version};
            res.set(bhttp::field::content_type, "text/event-stream");
            res.set(bhttp::field::cache_control, "no-cache");
            for (const auto& [k, v] : response.headers) res.set(k, v);
            res.keep_alive(false);
            bhttp::response_serializer<bhttp::empty_body> sr{res};
            stream.expires_never();
            co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            BeastSse writer(stream);
            auto ex = co_await asio::this_coro::executor;
            auto streaming = asio::co_spawn(ex, run_event_stream(response, writer, req.path), asio::deferred);
            auto watching = asio::co_spawn(ex, watch_for_close(stream.socket()), asio::deferred);
            auto group = asio::experimental::make_parallel_group(std::move(streaming), std::move(watching));
            auto first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            auto outcome = co_await std::move(first);
            (void)outcome;
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }

        auto res = to_beast(std::move(response), version, keep_alive);
        stream.expires_after(kWriteTimeout);
        co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keep_alive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

}  // namespace

bool AccessPolicy::host_allowed(std::string_view host_header) const {
    auto [host, port_text] = split_host_port(host_header);
    std::string port_str = port_text.empty() ? std::string("80") : std::string(port_text);
    if (port_str != std::to_string(port)) return false;
    if (iequals(host, "localhost")) return true;
    beast::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (addr.is_loopback()) return true;
    if (bound_address.is_unspecified()) return true;
    return addr == bound_address;
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
    std::string_view authority = origin.substr(scheme.size());
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    return host_allowed(authority);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, AccessPolicy policy,
                            ListenerOptions options) {
    auto log = utils::logger("server::http::listener");
    auto executor = acceptor.get_executor();
    std::size_t limit = options.max_connections;
    if (limit == 0) limit = connection_limit_for(descriptor_limit());
    auto table = std::make_shared<Connections>(limit);
    log->debug("Keeping at most {} connections", limit);
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(options.connection_executor ? options.connection_executor()
                                                       : asio::any_io_executor(asio::make_strand(executor)));
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
                ec == asio::error::connection_reset) {
                continue;
            }
            if (!acceptor.is_open()) co_return;
            std::chrono::milliseconds pause_for{1000};
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                // The connection stays queued; room made now lets the next try take it.
                if (table->warning_due()) log->warn("Out of file descriptors while accepting: closing idle connections");
                table->close_oldest_idle();
                pause_for = std::chrono::milliseconds(50);
            } else {
                log->error("accept error: {}", ec.message());
            }
            asio::steady_timer pause(executor, pause_for);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Asio accepts without close-on-exec.
        (void)utils::process::set_close_on_exec(socket.native_handle());
        auto ex = socket.get_executor();
        auto entry = table->admit(ex);
        if (!entry) {
            if (table->warning_due()) {
                log->warn("Connection limit of {} reached and every connection is busy: refusing new ones", limit);
            }
            socket.close(ec);
            continue;
        }
        asio::co_spawn(ex, session(std::move(socket), router, policy, options, table, std::move(entry)), asio::detached);
        // Under a flood, accepting must not run ahead of the closes that make room
        // for it, or descriptors run out.
        while (table->pending_closes() > kMaxPendingCloses) {
            asio::steady_timer pause(executor, std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

}  // namespace orvanta::server::http
