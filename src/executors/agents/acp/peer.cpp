/*
 * Connects an agent's JSON-RPC line stream to an AcpPeerHandler and gives the client calls to send
 * requests and notifications. spawn wraps the pipes in a line transport, builds the peer and
 * starts its reader with an AcpLines adapter, which passes incoming lines to the handler. An
 * incoming request is announced first and then answered from a detached task, while a notification
 * is awaited in place. Outgoing requests turn each way of ending into one RpcResult, so callers
 * handle a dead agent as an ordinary error value.
 */
#include "executors/agents/acp/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::acp {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::acp::peer"); }

// Hands the agent's messages to the ACP handler: notifications in line order, requests
// announced in line order and answered each in a task of its own, so that a request
// that waits for the user never holds up the agent's other lines.
class AcpLines final : public jsonrpc::Handler {
public:
    explicit AcpLines(std::shared_ptr<AcpPeerHandler> handler) : handler_(std::move(handler)) {}

    asio::awaitable<void> on_request(std::shared_ptr<jsonrpc::Peer> peer, std::string, jsonrpc::Request request) override {
        // A request without params reaches the handler as an empty object. The announcement
        // borrows `params`, so they are moved into the answer task only after it has finished.
        Json params = request.params.value_or(Json::object());
        co_await handler_->on_request_received(request.method, params);
        // Taken before the spawn, because that call moves `peer` away and the order in which
        // arguments are evaluated is not fixed.
        const auto ex = peer->get_executor();
        asio::co_spawn(ex, answer(std::move(peer), handler_, std::move(request.id), std::move(request.method),
                                  std::move(params)),
                       asio::detached);
    }
    asio::awaitable<bool> on_notification(std::shared_ptr<jsonrpc::Peer>, std::string,
                                          jsonrpc::Notification notification) override {
        // Awaited here rather than spawned: a handler that waited for the user at this point would
        // hold up the lines that follow.
        co_await handler_->on_notification(std::move(notification.method),
                                           notification.params.value_or(Json::object()));
        co_return false;
    }
    // Nothing to do: request() receives its answer through its own co_await.
    asio::awaitable<void> on_answer(std::shared_ptr<jsonrpc::Peer>, std::string, const jsonrpc::Message&) override {
        co_return;
    }
    asio::awaitable<void> on_other_line(std::string raw) override {
        const std::string_view line = utils::text::trim(raw);
        // Blank lines are passed over silently. The cut at 200 bytes can split a UTF-8 character,
        // which the lossy conversion makes printable.
        if (!line.empty())
            log()->debug("Skipping a line that is not JSON-RPC: {}", utils::text::from_utf8_lossy(line.substr(0, 200)));
        co_return;
    }
    asio::awaitable<void> on_end(jsonrpc::End end) override {
        if (end.kind == jsonrpc::End::Kind::ReadFailed) log()->debug("Error reading ACP stdout: {}", end.detail);
        if (end.kind == jsonrpc::End::Kind::HandlerFailed) log()->error("ACP reader loop error: {}", end.detail);
        co_return;
    }

private:
    // Holds the peer until the answer is written.
    static asio::awaitable<void> answer(std::shared_ptr<jsonrpc::Peer> peer, std::shared_ptr<AcpPeerHandler> handler,
                                        Json id, std::string method, Json params) {
        // A starting value only; the handler's result or the catch below replaces it.
        RpcResult result = RpcError::method_not_found();
        try {
            result = co_await handler->on_request(std::move(method), std::move(params));
        } catch (const std::exception& e) {
            // Caught here because a detached task drops its exception, and the agent would then
            // wait for an answer that never comes. The exception's text goes to the log, not to
            // the agent.
            log()->error("ACP request handler failed: {}", e.what());
            result = RpcError::internal();
        }
        // Sent after the try block, since co_await is not allowed inside a catch handler.
        const boost::system::error_code ec = co_await peer->respond(std::move(id), std::move(result));
        if (ec) log()->debug("Failed to write to child stdin {}", ec.message());
    }

    // Shared with each running answer task, so a handler still at work outlives this adapter.
    std::shared_ptr<AcpPeerHandler> handler_;
};

}  // namespace

RpcError shut_down_error() { return {-32603, "Internal error", Json("server shut down unexpectedly")}; }

// The code alone is not enough, because -32603 is JSON-RPC's general internal error and an agent
// can send it too; the data text decides. Keep that text equal to the one in shut_down_error().
bool is_shut_down(const RpcError& e) {
    return e.code == -32603 && e.data && *e.data == Json("server shut down unexpectedly");
}

AcpPeer::AcpPeer(std::shared_ptr<LineTransport> transport)
    : jsonrpc::Peer(std::move(transport), jsonrpc::Framing::Versioned, 0) {}

std::shared_ptr<AcpPeer> AcpPeer::spawn(Pipe child_stdin, Pipe child_stdout, std::shared_ptr<AcpPeerHandler> handler) {
    auto transport = std::make_shared<PipeLineTransport>(std::move(child_stdin), std::move(child_stdout));
    return spawn(std::move(transport), std::move(handler));
}

std::shared_ptr<AcpPeer> AcpPeer::spawn(std::shared_ptr<LineTransport> transport,
                                        std::shared_ptr<AcpPeerHandler> handler) {
    auto peer = std::make_shared<AcpPeer>(std::move(transport));
    peer->start(std::make_shared<AcpLines>(std::move(handler)));
    return peer;
}

// Result and Error pass through as they came. A request that could not be written, and whatever
// other ending there is, becomes shut_down_error(), so is_shut_down() is true for an unsent
// request as well.
asio::awaitable<RpcResult> AcpPeer::request(std::string method, Json params) {
    const Json id = next_request_id();
    jsonrpc::Answer answer = co_await jsonrpc::Peer::request(id, method, std::move(params), std::nullopt);
    if (answer.kind == jsonrpc::Answer::Kind::Result) co_return std::move(answer.result);
    if (answer.kind == jsonrpc::Answer::Kind::Error) co_return std::move(answer.error);
    if (answer.kind == jsonrpc::Answer::Kind::Unsent) log()->debug("Failed to write to child stdin {}", answer.write_error.message());
    co_return shut_down_error();
}

asio::awaitable<bool> AcpPeer::notify(std::string method, Json params) {
    const boost::system::error_code ec = co_await jsonrpc::Peer::notify(method, std::move(params));
    if (ec) log()->debug("Failed to write to child stdin {}", ec.message());
    co_return !ec;
}

}  // namespace orvanta::executors::acp
