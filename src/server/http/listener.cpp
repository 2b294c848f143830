#include "server/http/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <strings.h>

#include "server/error.hpp"
#include "utils/log.hpp"

namespace orvanta::server::http {
namespace {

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
        if (!event.empty()) frame += "event: " + std::string(event) + "\n";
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
        co_return co_await write(frame);
    }

    asio::awaitable<bool> keep_alive() override { co_return co_await write(":\n\n"); }

private:
    asio::awaitable<bool> write(const std::string& text) {
        beast::error_code ec;
        stream_.expires_never();
        co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    beast::tcp_stream& stream_;
};

class BeastWebSocket final : public WebSocket {
public:
    explicit BeastWebSocket(beast::websocket::stream<beast::tcp_stream>& ws) : ws_(ws) {}

    asio::awaitable<bool> send_text(std::string_view text) override {
        beast::error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    asio::awaitable<std::optional<std::string>> receive() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return beast::buffers_to_string(buffer.data());
    }

    asio::awaitable<void> close() override {
        beast::error_code ec;
        co_await ws_.async_close(beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    beast::websocket::stream<beast::tcp_stream>& ws_;
};

bhttp::response<bhttp::string_body> to_beast(const Response& r, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router, AccessPolicy policy) {
    auto log = utils::logger("server::http");
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        beast::error_code ec;
        stream.expires_after(std::chrono::minutes(5));
        co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;

        auto& head = parser.get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const unsigned version = head.version();
        const bool keep_alive = head.keep_alive();
        const bool upgrade = beast::websocket::is_upgrade(head);

        auto refuse = [&](unsigned status, std::string body) -> asio::awaitable<void> {
            auto res = to_beast(Response::text(status, std::move(body)), version, false);
            beast::error_code wec;
            co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
            stream.socket().shutdown(tcp::socket::shutdown_send, wec);
        };

        auto host = req.header("Host");
        if (!host || !policy.host_allowed(*host)) {
            std::string shown;
            if (host) shown = std::string(*host);
            log->warn("Refused request for {} with Host {:?}", req.path, shown);
            co_await refuse(403, "Forbidden: unexpected Host header");
            co_return;
        }
        if (auto origin = req.header("Origin");
            origin && (state_changing(req.method) || upgrade || is_mcp_path(req.path)) && !policy.origin_allowed(*origin)) {
            log->warn("Refused {} {} from origin {:?}", req.method, req.path, std::string(*origin));
            co_await refuse(403, "Forbidden: cross-origin request");
            co_return;
        }

        auto match = router->match(req.method, req.path);
        parser.body_limit(match ? match->body_limit : kDefaultBodyLimit);
        if (!parser.is_done()) {
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::body_limit) {
                co_await refuse(413, "Failed to buffer the request body: length limit exceeded");
                co_return;
            }
            if (ec) {
                co_await refuse(400, "Failed to buffer the request body: " + ec.message());
                co_return;
            }
        }
        req.body = std::move(parser.get().body());

        Response response;
        try {
            response = co_await router->dispatch(req, std::move(match));
        } catch (...) {
            // Every handler failure leaves as the envelope with its status.
            response = to_api_error(std::current_exception()).into_response();
        }

        if (response.websocket && upgrade) {
            beast::websocket::stream<beast::tcp_stream> ws(std::move(stream));
            ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
            co_await ws.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            BeastWebSocket socket_view(ws);
            try {
                co_await response.websocket(socket_view);
            } catch (const std::exception& e) {
                log->warn("WebSocket handler for {} ended with an error: {}", req.path, e.what());
            }
            co_return;
        }
        if (response.sse) {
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
            try {
                co_await response.sse(writer);
            } catch (const std::exception& e) {
                log->warn("Event stream {} ended with an error: {}", req.path, e.what());
            }
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }

        auto res = to_beast(response, version, keep_alive);
        stream.expires_after(std::chrono::minutes(5));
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

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, AccessPolicy policy) {
    auto log = utils::logger("server::http");
    auto executor = acceptor.get_executor();
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(asio::make_strand(executor));
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
                ec == asio::error::connection_reset) {
                continue;
            }
            log->error("accept error: {}", ec.message());
            asio::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(std::move(socket), router, policy), asio::detached);
    }
}

}  // namespace orvanta::server::http
