#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "executors/approvals.hpp"
#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/peer.hpp"
#include "executors/agents/acp/session.hpp"
#include "executors/agents/claude/log_writer.hpp"

namespace orvanta::executors::acp {

/// The option of a permission request chosen without asking anyone: the first
/// "allow_always", else the first "allow_once", else the first option; none when the
/// request offers none.
std::optional<std::string> auto_permission_option(const Json& request);
/// The option that carries out the user's answer: for an approval the first
/// "allow_once", else "allow_always"; for a refusal the first "reject_once", else
/// "reject_always"; none when there is no such option.
std::optional<std::string> answered_permission_option(const Json& request, bool approved);

/// The event of one session notification's update: Message, Thought, ToolCall,
/// ToolUpdate and Plan for their update kinds, Other with the whole notification for
/// every other kind; nothing when it has no update.
std::optional<AcpEvent> event_of_notification(const Json& notification);

/// The system's side of the agent's calls: every session update becomes an event line
/// in the process's standard output and in the session's history, and every permission
/// request is answered, by the user through the approval service when one is attached
/// (the answer becomes an ApprovalResponse line), else at once. Everything else the
/// agent asks of a client is refused.
class AcpClient final : public AcpPeerHandler {
public:
    AcpClient(std::shared_ptr<claude::LogWriter> log_writer, std::shared_ptr<ExecutorApprovalService> approvals);

    /// From now on, events also go into the history `id` of `sessions`.
    void set_history(std::shared_ptr<const SessionManager> sessions, std::string id);

    /// Writes the event's line and, once the history id is known, keeps its stored form.
    /// Failures are logged and dropped.
    boost::asio::awaitable<void> emit(const AcpEvent& event);
    /// Writes one line into the process's standard output only.
    boost::asio::awaitable<void> write_line(std::string line);

    boost::asio::awaitable<void> on_notification(std::string method, Json params) override;
    boost::asio::awaitable<void> on_request_received(const std::string& method, const Json& params) override;
    boost::asio::awaitable<RpcResult> on_request(std::string method, Json params) override;

private:
    std::pair<std::shared_ptr<const SessionManager>, std::optional<std::string>> history() const;

    std::shared_ptr<claude::LogWriter> log_writer_;
    std::shared_ptr<ExecutorApprovalService> approvals_;
    std::shared_ptr<const SessionManager> sessions_;
    mutable std::mutex mu_;
    std::optional<std::string> history_id_;
};

}  // namespace orvanta::executors::acp
