#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/approvals.hpp"
#include "executors/agents/claude/log_writer.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "utils/approvals.hpp"

namespace orvanta::executors::codex {

/// What the system answers to a decided approval: the protocol's decision and the
/// denial reason that is to reach the agent as a message of its own.
struct ReviewOutcome {
    std::string decision;  // "approved", "approved_for_session", "denied" or "abort"
    std::optional<std::string> feedback;
};
ReviewOutcome review_decision(const utils::approvals::ApprovalStatus& status, bool auto_approve);

/// The executor's side of one app-server session: every line Codex prints goes to the
/// execution's log (a sign-in token redacted first), approval requests are put to the
/// user through the approval service, and denial reasons become user messages once
/// Codex reports the aborted turn.
class AppServerClient final : public JsonRpcCallbacks, public std::enable_shared_from_this<AppServerClient> {
public:
    AppServerClient(std::shared_ptr<claude::LogWriter> log_writer, std::shared_ptr<ExecutorApprovalService> approvals,
                    bool auto_approve);

    /// Set once, right after the peer starts; a second call is ignored.
    void attach_peer(std::shared_ptr<JsonRpcPeer> peer);
    /// Stores the conversation id, then sends what feedback waited for it.
    void set_conversation_id(std::string id);

    boost::asio::awaitable<void> on_request(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                            JSONRPCRequest request) override;
    boost::asio::awaitable<void> on_response(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                             const JSONRPCResponse& response) override;
    boost::asio::awaitable<void> on_error(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                          const JSONRPCError& error) override;
    boost::asio::awaitable<bool> on_notification(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                                 JSONRPCNotification notification) override;
    boost::asio::awaitable<void> on_non_json(std::string raw) override;
    boost::asio::awaitable<void> on_reader_stopped(std::string reason) override;

    /// Queues a denial reason; a blank one is dropped.
    void enqueue_feedback(std::string text);
    /// Sends every queued reason as its own user message, without waiting for them.
    void flush_pending_feedback();

    std::shared_ptr<claude::LogWriter> log_writer() const { return log_writer_; }

private:
    boost::asio::awaitable<void> handle_approval(JsonRpcPeer& peer, const Json& request_id, std::string kind,
                                                 Json tool_input, std::string call_id);
    boost::asio::awaitable<utils::approvals::ApprovalStatus> request_approval(std::string tool_name, Json tool_input,
                                                                             std::string call_id);
    void spawn_feedback_message(std::string conversation_id, std::string text);
    std::shared_ptr<JsonRpcPeer> peer() const;

    std::shared_ptr<claude::LogWriter> log_writer_;
    std::shared_ptr<ExecutorApprovalService> approvals_;
    bool auto_approve_;

    mutable std::mutex peer_mu_;
    std::shared_ptr<JsonRpcPeer> peer_;
    std::mutex conversation_mu_;
    std::optional<std::string> conversation_id_;
    std::mutex feedback_mu_;
    std::deque<std::string> feedback_;
};

/// The sendUserMessage parameters for one text.
Json user_message_params(const std::string& conversation_id, const std::string& text);

}  // namespace orvanta::executors::codex
