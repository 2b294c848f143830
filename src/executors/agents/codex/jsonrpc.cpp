#include "executors/agents/codex/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "executors/error.hpp"
#include "executors/agents/claude/json_line.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/line_splitter.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::codex {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::codex::jsonrpc"); }

constexpr std::size_t kReadChunk = 8192;

bool is_request_id(const Json* id) { return id && (id->is_number_integer() || id->is_string()); }

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<JSONRPCErrorError> decode_error_object(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    const Json* code = member(e, "code");
    const Json* message = member(e, "message");
    if (!code || !code->is_number_integer() || !message || !message->is_string()) return std::nullopt;
    JSONRPCErrorError out;
    out.code = code->get<std::int64_t>();
    out.message = message->get<std::string>();
    if (const Json* data = member(e, "data"); data && !data->is_null()) out.data = *data;
    return out;
}

std::string id_key(const Json& id) { return utils::json::to_compact(id); }

ExecutorError io_other(std::string text) { return ExecutorError::io(std::make_error_code(std::errc::io_error), std::move(text)); }

}  // namespace

std::optional<JSONRPCMessage> decode_message(std::string_view line) {
    Json value;
    try {
        value = claude::parse_json_line(line).value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const Json* id = member(value, "id");
    const Json* method = member(value, "method");
    const Json* params = member(value, "params");
    std::optional<Json> p;
    if (params && !params->is_null()) p = *params;
    if (is_request_id(id) && method && method->is_string())
        return JSONRPCRequest{*id, method->get<std::string>(), std::move(p)};
    if (method && method->is_string()) return JSONRPCNotification{method->get<std::string>(), std::move(p)};
    if (!is_request_id(id)) return std::nullopt;
    if (const Json* result = member(value, "result")) return JSONRPCResponse{*id, *result};
    if (const Json* error = member(value, "error"))
        if (auto e = decode_error_object(*error)) return JSONRPCError{*id, std::move(*e)};
    return std::nullopt;
}

Json make_request(const Json& id, std::string_view method, Json params) {
    Json out = Json::object();
    out["method"] = std::string(method);
    out["id"] = id;
    out["params"] = std::move(params);
    return out;
}

Json make_notification(std::string_view method, std::optional<Json> params) {
    Json out = Json::object();
    out["method"] = std::string(method);
    if (params) out["params"] = std::move(*params);
    return out;
}

Json make_response(const Json& id, Json result) {
    Json out = Json::object();
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

void ExitSignalSender::send_exit_signal(ExecutorExitResult result) {
    std::optional<OneShotSender<ExecutorExitResult>> sender;
    {
        std::lock_guard lock(mu_);
        sender.swap(sender_);
    }
    if (sender) sender->send(result);
}

bool ExitSignalSender::sent() {
    std::lock_guard lock(mu_);
    return !sender_.has_value();
}

JsonRpcPeer::JsonRpcPeer(Pipe child_stdin)
    : strand_(asio::make_strand(child_stdin.get_executor())),
      stdin_mu_(child_stdin.get_executor()),
      stdin_(std::move(child_stdin)) {}

std::shared_ptr<JsonRpcPeer> JsonRpcPeer::spawn(Pipe child_stdin, Pipe child_stdout,
                                                std::shared_ptr<JsonRpcCallbacks> callbacks,
                                                std::shared_ptr<ExitSignalSender> exit) {
    auto peer = std::make_shared<JsonRpcPeer>(std::move(child_stdin));
    asio::co_spawn(peer->strand_, read_loop(peer, std::move(child_stdout), std::move(callbacks), std::move(exit)),
                   asio::detached);
    return peer;
}

Json JsonRpcPeer::next_request_id() { return Json(next_id_.fetch_add(1)); }

asio::awaitable<void> JsonRpcPeer::send(const Json& message) {
    std::string text;
    text.reserve(128);
    try {
        text = utils::json::to_compact(message);
    } catch (const std::exception& e) {
        throw io_other(e.what());
    }
    co_await write_line(std::move(text));
}

asio::awaitable<void> JsonRpcPeer::write_line(std::string text) {
    text.push_back('\n');
    auto guard = co_await stdin_mu_.lock();
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_write(stdin_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw ExecutorError::io(std::error_code(ec.value(), std::system_category()));
    if (n == 0) throw ExecutorError::io(std::make_error_code(std::errc::io_error), "failed to write whole line");
}

asio::awaitable<Json> JsonRpcPeer::request(const Json& id, const Json& message, std::string_view method) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = one_shot<Outcome>(ex);
    const std::string key = id_key(id);
    bool ended = false;
    {
        std::lock_guard lock(pending_mu_);
        ended = reader_ended_;
        // A second request under the same id takes the place of the first, whose
        // waiter then sees its channel closed.
        if (!ended) pending_.insert_or_assign(key, std::move(tx));
    }
    if (ended) throw io_other(fmt::format("server was shutdown while waiting for {} response", method));
    co_await send(message);
    std::optional<Outcome> outcome = co_await rx.receive();
    if (!outcome) throw io_other(fmt::format("{} request was dropped", method));
    switch (outcome->kind) {
    case Outcome::Kind::Result:
        co_return std::move(outcome->value);
    case Outcome::Kind::Error: {
        std::string text;
        if (const Json* m = member(outcome->value, "message"); m && m->is_string()) text = m->get<std::string>();
        throw io_other(fmt::format("{} request failed: {}", method, text));
    }
    case Outcome::Kind::Shutdown:
        break;
    }
    throw io_other(fmt::format("server was shutdown while waiting for {} response", method));
}

void JsonRpcPeer::resolve_pending(const Json& id, Outcome outcome) {
    std::optional<OneShotSender<Outcome>> waiter;
    {
        std::lock_guard lock(pending_mu_);
        const auto it = pending_.find(id_key(id));
        if (it == pending_.end()) return;
        waiter.emplace(std::move(it->second));
        pending_.erase(it);
    }
    waiter->send(std::move(outcome));
}

void JsonRpcPeer::fail_pending() {
    std::map<std::string, OneShotSender<Outcome>> waiters;
    {
        std::lock_guard lock(pending_mu_);
        reader_ended_ = true;
        waiters.swap(pending_);
    }
    for (auto& [key, waiter] : waiters) waiter.send(Outcome{Outcome::Kind::Shutdown, Json()});
}

asio::awaitable<bool> JsonRpcPeer::handle_line(std::string line, JsonRpcCallbacks& callbacks) {
    std::optional<JSONRPCMessage> message = decode_message(line);
    if (!message) {
        co_await callbacks.on_non_json(std::move(line));
        co_return false;
    }
    auto self = shared_from_this();
    if (auto* req = std::get_if<JSONRPCRequest>(&*message)) {
        co_await callbacks.on_request(self, std::move(line), std::move(*req));
        co_return false;
    }
    if (auto* note = std::get_if<JSONRPCNotification>(&*message)) {
        co_return co_await callbacks.on_notification(self, std::move(line), std::move(*note));
    }
    if (auto* resp = std::get_if<JSONRPCResponse>(&*message)) {
        // The answer reaches the log before its waiter goes on.
        co_await callbacks.on_response(self, std::move(line), *resp);
        resolve_pending(resp->id, Outcome{Outcome::Kind::Result, std::move(resp->result)});
        co_return false;
    }
    auto& err = std::get<JSONRPCError>(*message);
    co_await callbacks.on_error(self, std::move(line), err);
    Json error = Json::object();
    error["code"] = err.error.code;
    error["message"] = err.error.message;
    if (err.error.data) error["data"] = *err.error.data;
    resolve_pending(err.id, Outcome{Outcome::Kind::Error, std::move(error)});
    co_return false;
}

asio::awaitable<void> JsonRpcPeer::read_loop(std::shared_ptr<JsonRpcPeer> peer, Pipe out,
                                             std::shared_ptr<JsonRpcCallbacks> callbacks,
                                             std::shared_ptr<ExitSignalSender> exit) {
    utils::LineSplitter lines;
    std::string chunk(kReadChunk, '\0');
    bool finished = false;
    std::optional<std::string> stopped;  // why reading stopped before the turn finished
    // Strips the line end, skips empty lines and replaces invalid UTF-8, so that one
    // stray byte neither stops the reading nor reaches the log unreadable.
    auto take = [&](std::string_view bytes) -> asio::awaitable<void> {
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
        if (bytes.empty()) co_return;
        std::string line;
        if (utils::text::is_valid_utf8(bytes)) {
            line.assign(bytes);
        } else {
            line = utils::text::from_utf8_lossy(bytes);
        }
        finished = co_await peer->handle_line(std::move(line), *callbacks);
    };
    try {
        while (!finished) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            lines.append(std::string_view(chunk.data(), n));
            while (!finished) {
                const auto line = lines.next();
                if (!line) break;
                const std::string_view bytes = line->text;
                co_await take(bytes);
            }
            if (finished || !ec) continue;
            if (ec == asio::error::eof) {
                const auto rest = lines.rest();
                std::string_view bytes;
                if (rest) bytes = rest->text;
                co_await take(bytes);
                if (!finished) stopped = "Codex app server closed its output before the turn completed";
            } else {
                log()->warn("Error reading Codex output: {}", ec.message());
                stopped = "Error reading Codex output: " + ec.message();
            }
            break;
        }
    } catch (const std::exception& e) {
        stopped = e.what();
    }
    if (finished) {
        exit->send_exit_signal(ExecutorExitResult::Success);
    } else if (!exit->sent()) {
        // A turn that already ended (a failed launch, whose group is then stopped) has
        // its reason in the log; only an unexplained stop needs one.
        const std::string reason = stopped.value_or("Codex output reader stopped");
        log()->warn("Codex turn ended before it completed: {}", reason);
        co_await callbacks->on_reader_stopped(reason);
        exit->send_exit_signal(ExecutorExitResult::Failure);
    }
    peer->fail_pending();
}

}  // namespace orvanta::executors::codex
