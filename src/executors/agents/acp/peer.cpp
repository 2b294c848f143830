#include "executors/agents/acp/peer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/agents/claude/json_line.hpp"
#include "utils/json/writer.hpp"
#include "utils/line_splitter.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::acp {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::acp::peer"); }

constexpr std::size_t kReadChunk = 8192;

Json error_object(const RpcError& e) {
    Json out = Json::object();
    out["code"] = e.code;
    out["message"] = e.message;
    if (e.data) out["data"] = *e.data;
    return out;
}

RpcError error_of(const Json& j) {
    RpcError e;
    if (!j.is_object()) {
        e.code = -32603;
        e.message = "Internal error";
        return e;
    }
    if (auto c = j.find("code"); c != j.end() && c->is_number_integer()) e.code = c->get<std::int64_t>();
    if (auto m = j.find("message"); m != j.end() && m->is_string()) e.message = m->get<std::string>();
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) e.data = *d;
    return e;
}

}  // namespace

std::string RpcError::display() const {
    std::string out = message.empty() ? std::to_string(code) : message;
    if (data) out += ": " + data->dump(2);
    return out;
}

AcpPeer::AcpPeer(Pipe child_stdin, std::shared_ptr<AcpPeerHandler> handler)
    : strand_(asio::make_strand(child_stdin.get_executor())),
      stdin_mu_(child_stdin.get_executor()),
      stdin_(std::move(child_stdin)),
      handler_(std::move(handler)) {}

std::shared_ptr<AcpPeer> AcpPeer::spawn(Pipe child_stdin, Pipe child_stdout, std::shared_ptr<AcpPeerHandler> handler) {
    auto peer = std::make_shared<AcpPeer>(std::move(child_stdin), std::move(handler));
    asio::co_spawn(peer->strand_, read_loop(peer, std::move(child_stdout)), asio::detached);
    return peer;
}

asio::awaitable<bool> AcpPeer::write_message(const Json& message) {
    std::string text = utils::json::to_compact(message);
    text.push_back('\n');
    auto guard = co_await stdin_mu_.lock();
    if (!stdin_) co_return false;
    boost::system::error_code ec;
    co_await asio::async_write(*stdin_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        log()->debug("Failed to write to child stdin {}", ec.message());
        co_return false;
    }
    co_return true;
}

asio::awaitable<RpcResult> AcpPeer::request(std::string method, Json params) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = one_shot<RpcResult>(ex);
    std::int64_t id = 0;
    {
        std::lock_guard lock(pending_mu_);
        if (reader_ended_) co_return RpcError::shut_down();
        id = next_id_++;
        pending_.emplace(id, std::move(tx));
    }
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::move(method);
    message["params"] = std::move(params);
    if (!co_await write_message(message)) {
        std::lock_guard lock(pending_mu_);
        pending_.erase(id);
        co_return RpcError::shut_down();
    }
    // The reader hands the answer over, or drops the sender when the output ends.
    std::optional<RpcResult> answer = co_await rx.receive();
    if (!answer) co_return RpcError::shut_down();
    co_return std::move(*answer);
}

asio::awaitable<bool> AcpPeer::notify(std::string method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::move(method);
    message["params"] = std::move(params);
    co_return co_await write_message(message);
}

asio::awaitable<void> AcpPeer::close_input() {
    auto guard = co_await stdin_mu_.lock();
    if (stdin_) {
        boost::system::error_code ec;
        stdin_->close(ec);
        stdin_.reset();
    }
}

void AcpPeer::fail_pending() {
    std::lock_guard lock(pending_mu_);
    reader_ended_ = true;
    for (auto& [id, tx] : pending_) tx.send(RpcError::shut_down());
    pending_.clear();
}

asio::awaitable<void> AcpPeer::answer(std::shared_ptr<AcpPeer> self, Json id, std::string method, Json params) {
    RpcResult result = RpcError::method_not_found();
    try {
        result = co_await self->handler_->on_request(std::move(method), std::move(params));
    } catch (const std::exception& e) {
        log()->error("ACP request handler failed: {}", e.what());
        result = RpcError{-32603, "Internal error", std::nullopt};
    }
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = std::move(id);
    if (auto* ok = std::get_if<Json>(&result)) {
        message["result"] = std::move(*ok);
    } else {
        message["error"] = error_object(std::get<RpcError>(result));
    }
    co_await self->write_message(message);
}

asio::awaitable<void> AcpPeer::handle_line(std::string_view raw) {
    const std::string_view line = utils::text::trim(raw);
    if (line.empty()) co_return;
    // Depth and length bounded as every agent line is: a deep value would overflow
    // the stack of whatever copies it.
    Json message;
    try {
        claude::ParsedJson parsed = claude::parse_json_line(line);
        message = std::move(parsed.value);
    } catch (const std::exception&) {
        message = Json(Json::value_t::discarded);
    }
    if (message.is_discarded() || !message.is_object()) {
        log()->debug("Skipping a line that is not JSON-RPC: {}", utils::text::from_utf8_lossy(line.substr(0, 200)));
        co_return;
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method == message.end()) {
        // An answer to one of ours.
        if (id == message.end() || !id->is_number_integer()) co_return;
        RpcResult result = Json(nullptr);
        if (auto e = message.find("error"); e != message.end()) result = error_of(*e);
        else if (auto r = message.find("result"); r != message.end()) result = *r;
        std::lock_guard lock(pending_mu_);
        const auto it = pending_.find(id->get<std::int64_t>());
        if (it == pending_.end()) co_return;
        it->second.send(std::move(result));
        pending_.erase(it);
        co_return;
    }
    if (!method->is_string()) co_return;
    std::string name = method->get<std::string>();
    Json params = message.value("params", Json::object());
    if (id == message.end() || id->is_null()) {
        co_await handler_->on_notification(std::move(name), std::move(params));
        co_return;
    }
    co_await handler_->on_request_received(name, params);
    Json request_id = *id;
    asio::co_spawn(strand_, answer(shared_from_this(), std::move(request_id), std::move(name), std::move(params)),
                   asio::detached);
}

asio::awaitable<void> AcpPeer::read_loop(std::shared_ptr<AcpPeer> peer, Pipe out) {
    utils::LineSplitter lines;
    std::string chunk(kReadChunk, '\0');
    try {
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            lines.append(std::string_view(chunk.data(), n));
            for (;;) {
                const auto line = lines.next();
                if (!line) break;
                if (utils::text::is_valid_utf8(line->text)) {
                    co_await peer->handle_line(line->text);
                } else {
                    const std::string text = utils::text::from_utf8_lossy(line->text);
                    co_await peer->handle_line(text);
                }
            }
            if (!ec) continue;
            if (ec != asio::error::eof) log()->debug("Error reading ACP stdout: {}", ec.message());
            if (ec == asio::error::eof) {
                if (const auto rest = lines.rest()) {
                    const std::string last = utils::text::from_utf8_lossy(rest->text);
                    co_await peer->handle_line(last);
                }
            }
            break;
        }
    } catch (const std::exception& e) {
        log()->error("ACP reader loop error: {}", e.what());
    }
    peer->fail_pending();
}

}  // namespace orvanta::executors::acp
