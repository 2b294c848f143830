#include "executors/agents/opencode/share_bridge.hpp"

#include <atomic>
#include <map>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "executors/json_line.hpp"
#include "executors/logs/json_fields.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors::opencode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace f = logs::fields;
using tcp = asio::ip::tcp;

namespace {

auto log() { return utils::logger("executors::opencode::share_bridge"); }

// How long a connection may sit between two requests; OpenCode's client keeps its
// connections open, and a stopped bridge should not wait on them for long.
constexpr std::chrono::seconds kIdleTimeout{30};

std::optional<ShareSyncReq> parse_sync(const std::string& body) {
    executors::ParsedJson parsed;
    try {
        parsed = executors::parse_json_line(body);
    } catch (const executors::JsonSyntaxError&) {
        return std::nullopt;
    }
    const Json& v = parsed.value;
    if (parsed.has_duplicate_member(v) || !v.is_object()) return std::nullopt;
    try {
        const Json* content = f::member(v, "content");
        if (!content) return std::nullopt;
        return ShareSyncReq{f::req_string(v, "sessionID"), f::req_string(v, "secret"), f::req_string(v, "key"),
                            *content};
    } catch (const utils::json::DecodeError&) {
        return std::nullopt;
    }
}

// The last `n` characters (not bytes) of UTF-8 text.
std::string last_chars(const std::string& text, std::size_t n) {
    std::size_t pos = text.size();
    std::size_t count = 0;
    while (pos > 0 && count < n) {
        --pos;
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(pos);
}

}  // namespace

std::string share_line_json(const ShareSyncReq& event) {
    Json j = f::object(3);
    j["sessionID"] = event.session_id;
    j["key"] = event.key;
    j["content"] = event.content;
    return utils::json::to_compact(j);
}

struct Bridge::Server : std::enable_shared_from_this<Server> {
    explicit Server(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), acceptor(strand) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::string base_url;
    std::uint16_t port = 0;
    utils::broadcast::Sender<ShareSyncReq> events{kShareEventCapacity};
    std::shared_mutex secrets_mu;
    std::map<std::string, std::string> secrets;
    std::atomic<bool> stopping{false};

    void stop() {
        log()->debug("Shutting down OpenCode share bridge: {}", base_url);
        if (stopping.exchange(true)) return;
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor.close(ec);
        });
    }

    Json create_share(const std::string& body) {
        std::string session_id;
        Json v;
        try {
            v = executors::parse_json_line(body).value;
        } catch (const executors::JsonSyntaxError&) {
        }
        if (v.is_object()) {
            if (const Json* id = f::member(v, "sessionID"); id && id->is_string()) session_id = id->get<std::string>();
        }
        std::string secret = utils::Uuid::new_v4().to_string();
        {
            std::unique_lock lock(secrets_mu);
            secrets.insert_or_assign(session_id, secret);
        }
        Json out = f::object(2);
        out["url"] = base_url + "/s/" + last_chars(session_id, 8);
        out["secret"] = std::move(secret);
        return out;
    }

    // The status of the answer.
    unsigned sync_share(const std::string& body) {
        auto req = parse_sync(body);
        if (!req) return 400;
        bool valid = false;
        {
            std::shared_lock lock(secrets_mu);
            auto it = secrets.find(req->session_id);
            valid = it != secrets.end() && it->second == req->secret;
        }
        // OpenCode itself syncs with a secret of its own: a continued session reuses the one
        // it stored earlier, and a second share_create replaces the secret while syncs still
        // carry the first. The port is loopback-only and the child is ours, so a mismatch is
        // only noted; dropping the event would lose the conversation.
        if (!valid) log()->debug("share_sync with invalid secret for session {}", req->session_id);
        events.send(std::move(*req));
        return 200;
    }

    bhttp::response<bhttp::string_body> handle(const bhttp::request<bhttp::string_body>& req) {
        bhttp::response<bhttp::string_body> res;
        res.version(req.version());
        const std::string_view target(req.target().data(), req.target().size());
        const bool known = target == "/share_create" || target == "/share_delete" || target == "/share_sync";
        if (!known) {
            res.result(bhttp::status::not_found);
            return res;
        }
        if (req.method() != bhttp::verb::post) {
            res.result(bhttp::status::method_not_allowed);
            res.set(bhttp::field::allow, "POST");
            return res;
        }
        res.set(bhttp::field::content_type, "application/json");
        if (target == "/share_create") {
            res.result(bhttp::status::ok);
            res.body() = utils::json::to_compact(create_share(req.body()));
        } else if (target == "/share_delete") {
            res.result(bhttp::status::ok);
            res.body() = "{}";
        } else {
            res.result(sync_share(req.body()));
            res.body() = "{}";
        }
        return res;
    }
};

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<Bridge::Server> server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        bhttp::request<bhttp::string_body> req;
        stream.expires_after(kIdleTimeout);
        co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto res = server->handle(req);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Bridge::Server> server) {
    for (;;) {
        boost::system::error_code ec;
        auto ex = asio::make_strand(server->strand.get_inner_executor());
        tcp::socket socket = co_await server->acceptor.async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!server->stopping) log()->error("opencode share bridge server error: {}", ec.message());
            break;
        }
        (void)utils::process::set_close_on_exec(socket.native_handle());
        auto conn = serve_connection(server, std::move(socket));
        asio::co_spawn(ex, std::move(conn), asio::detached);
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<Bridge>> Bridge::start() {
    auto server = std::make_shared<Server>(co_await asio::this_coro::executor);
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    boost::system::error_code ec;
    auto check = [&](const char* what) {
        if (ec) throw std::system_error(std::error_code(ec.value(), std::system_category()), what);
    };
    server->acceptor.open(local.protocol(), ec);
    check("open");
    (void)utils::process::set_close_on_exec(server->acceptor.native_handle());
    server->acceptor.bind(local, ec);
    check("bind");
    server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check("listen");
    const auto bound = server->acceptor.local_endpoint(ec);
    check("local address");
    server->port = bound.port();
    server->base_url = fmt::format("http://{}:{}", bound.address().to_string(), server->port);
    log()->debug("OpenCode share bridge started: base_url={}, port={}", server->base_url, server->port);
    auto loop = accept_loop(server);
    asio::co_spawn(server->strand, std::move(loop), asio::detached);
    std::shared_ptr<Bridge> bridge(new Bridge(std::move(server)));
    co_return bridge;
}

Bridge::~Bridge() {
    if (server_) server_->stop();
}

const std::string& Bridge::base_url() const { return server_->base_url; }
std::uint16_t Bridge::port() const { return server_->port; }

utils::broadcast::Receiver<ShareSyncReq> Bridge::subscribe() { return server_->events.subscribe(); }

void Bridge::shutdown() { server_->stop(); }

}  // namespace orvanta::executors::opencode
