/*
 * Carries the app server's JSON-RPC traffic between a child process and the callbacks that handle
 * it. The peer's reader passes incoming messages to CodexHandler, which forwards them to the
 * callbacks and turns the reader's end into the exit signal. Outgoing messages are written as
 * lines by send, or by request when an answer is awaited, and failures there surface as
 * ExecutorError. The exit sender is shared and can be used once, so the handler asks it whether
 * the turn was already ended before it reports a failure of its own.
 */
#include "executors/agents/codex/jsonrpc.hpp"

#include <fmt/format.h>

#include "executors/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace orvanta::executors::codex {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::codex::jsonrpc"); }

// For failures that have no system error code of their own: they get the generic I/O code, and the
// text carries the meaning.
ExecutorError io_other(std::string text) { return ExecutorError::io(std::make_error_code(std::errc::io_error), std::move(text)); }

}  // namespace

Json make_request(const Json& id, std::string_view method, Json params) {
    return jsonrpc::request_message(jsonrpc::Framing::Bare, id, method, std::move(params));
}

Json make_notification(std::string_view method, std::optional<Json> params) {
    return jsonrpc::notification_message(jsonrpc::Framing::Bare, method, std::move(params));
}

Json make_response(const Json& id, Json result) {
    return jsonrpc::response_message(jsonrpc::Framing::Bare, id, std::move(result));
}

// The sender is taken out under the lock and used after it is released. Of two callers at once,
// one gets the sender and the other finds nothing, and the send does not run while the mutex is
// held.
void ExitSignalSender::send_exit_signal(ExecutorExitResult result) {
    std::optional<OneShotSender<ExecutorExitResult>> sender;
    {
        std::lock_guard lock(mu_);
        // A swap with an empty optional leaves `sender_` without a value, which `sent()` tests.
        // Moving from it would leave it engaged.
        sender.swap(sender_);
    }
    if (sender) sender->send(result);
}

// Becomes true when the sender is taken, which may be just before the signal itself has gone out.
bool ExitSignalSender::sent() {
    std::lock_guard lock(mu_);
    return !sender_.has_value();
}

namespace {

// Turns the generic reader's events into the app-server callbacks and the turn's end.
class CodexHandler final : public jsonrpc::Handler {
public:
    CodexHandler(std::shared_ptr<JsonRpcCallbacks> callbacks, std::shared_ptr<ExitSignalSender> exit)
        : callbacks_(std::move(callbacks)), exit_(std::move(exit)) {}

    asio::awaitable<void> on_request(std::shared_ptr<jsonrpc::Peer> peer, std::string raw,
                                     jsonrpc::Request request) override {
        co_await callbacks_->on_request(codex_peer(peer), std::move(raw), std::move(request));
    }
    asio::awaitable<bool> on_notification(std::shared_ptr<jsonrpc::Peer> peer, std::string raw,
                                          jsonrpc::Notification notification) override {
        co_return co_await callbacks_->on_notification(codex_peer(peer), std::move(raw), std::move(notification));
    }
    asio::awaitable<void> on_answer(std::shared_ptr<jsonrpc::Peer> peer, std::string raw,
                                    const jsonrpc::Message& answer) override {
        // Relies on being given one of the two answer shapes: what is not a response is read as an
        // error response, and `std::get` throws for anything else.
        if (const auto* resp = std::get_if<JSONRPCResponse>(&answer)) {
            co_await callbacks_->on_response(codex_peer(peer), std::move(raw), *resp);
        } else {
            co_await callbacks_->on_error(codex_peer(peer), std::move(raw), std::get<JSONRPCError>(answer));
        }
    }
    asio::awaitable<void> on_other_line(std::string raw) override { co_await callbacks_->on_non_json(std::move(raw)); }
    asio::awaitable<void> on_end(jsonrpc::End end) override {
        using Kind = jsonrpc::End::Kind;
        if (end.kind == Kind::Finished) {
            exit_->send_exit_signal(ExecutorExitResult::Success);
            co_return;
        }
        // A turn that already ended (a failed launch, whose group is then stopped) has
        // its reason in the log; only an unexplained stop needs one.
        if (exit_->sent()) co_return;
        // Kinds other than Closed and ReadFailed keep the detail as their reason, unchanged.
        std::string reason = end.detail;
        if (end.kind == Kind::Closed) reason = "Codex app server closed its output before the turn completed";
        if (end.kind == Kind::ReadFailed) {
            log()->warn("Error reading Codex output: {}", end.detail);
            reason = "Error reading Codex output: " + end.detail;
        }
        log()->warn("Codex turn ended before it completed: {}", reason);
        co_await callbacks_->on_reader_stopped(reason);
        exit_->send_exit_signal(ExecutorExitResult::Failure);
    }

private:
    // The static cast holds because CodexHandler is local to this source and is installed by
    // `JsonRpcPeer::spawn`, on a peer it has just made as a JsonRpcPeer.
    static std::shared_ptr<JsonRpcPeer> codex_peer(const std::shared_ptr<jsonrpc::Peer>& peer) {
        return std::static_pointer_cast<JsonRpcPeer>(peer);
    }

    std::shared_ptr<JsonRpcCallbacks> callbacks_;
    std::shared_ptr<ExitSignalSender> exit_;
};

}  // namespace

JsonRpcPeer::JsonRpcPeer(std::shared_ptr<LineTransport> transport)
    : jsonrpc::Peer(std::move(transport), jsonrpc::Framing::Bare) {}

std::shared_ptr<JsonRpcPeer> JsonRpcPeer::spawn(Pipe child_stdin, Pipe child_stdout,
                                                std::shared_ptr<JsonRpcCallbacks> callbacks,
                                                std::shared_ptr<ExitSignalSender> exit) {
    auto transport = std::make_shared<PipeLineTransport>(std::move(child_stdin), std::move(child_stdout));
    return spawn(std::move(transport), std::move(callbacks), std::move(exit));
}

std::shared_ptr<JsonRpcPeer> JsonRpcPeer::spawn(std::shared_ptr<LineTransport> transport,
                                                std::shared_ptr<JsonRpcCallbacks> callbacks,
                                                std::shared_ptr<ExitSignalSender> exit) {
    auto peer = std::make_shared<JsonRpcPeer>(std::move(transport));
    peer->start(std::make_shared<CodexHandler>(std::move(callbacks), std::move(exit)));
    return peer;
}

asio::awaitable<void> JsonRpcPeer::send(const Json& message) {
    std::string text;
    // Encoding is finished before anything is written, so a message that cannot be encoded puts no
    // partial line on the stream.
    try {
        text = utils::json::to_compact(message);
    } catch (const std::exception& e) {
        throw io_other(e.what());
    }
    co_await write_line(std::move(text));
}

asio::awaitable<void> JsonRpcPeer::write_line(std::string text) {
    const boost::system::error_code ec = co_await transport().write_line(std::move(text));
    if (ec) throw ExecutorError::io(std::error_code(ec.value(), std::system_category()));
}

// Passes no deadline to `call` and maps the kinds of answer to a return or a throw. `method` is
// used for the error texts; the method actually sent is the one inside `message`.
asio::awaitable<Json> JsonRpcPeer::request(const Json& id, const Json& message, std::string_view method) {
    jsonrpc::Answer answer = co_await call(id, message, std::nullopt);
    using Kind = jsonrpc::Answer::Kind;
    switch (answer.kind) {
    case Kind::Result:
        co_return std::move(answer.result);
    case Kind::Error:
        throw io_other(fmt::format("{} request failed: {}", method, answer.error.message));
    case Kind::Dropped:
    case Kind::TimedOut:  // no deadline is set
        throw io_other(fmt::format("{} request was dropped", method));
    case Kind::Unsent:
        throw ExecutorError::io(std::error_code(answer.write_error.value(), std::system_category()));
    // Leaves the switch for the throw below, which also covers a kind with no case of its own.
    case Kind::Ended:
        break;
    }
    throw io_other(fmt::format("server was shutdown while waiting for {} response", method));
}

}  // namespace orvanta::executors::codex
