/*
 * Answers an agent's permission requests and turns its session updates into event lines.
 * Notifications pass through event_of_notification to emit, which serializes the event once and
 * sends the same line to the session history, when one is set, and then to the process's log. A
 * permission request is recorded by on_request_received and answered by on_request, either
 * directly from the offered options or after asking the approval service. Events emitted before
 * set_history reach the log only.
 */
#include "executors/agents/acp/client.hpp"

#include "utils/blocking.hpp"
#include "utils/log.hpp"

namespace orvanta::executors::acp {

namespace asio = boost::asio;
using utils::approvals::ApprovalStatus;

namespace {

auto log() { return utils::logger("executors::acp::client"); }

// Takes the first match in list order. An entry without a string "optionId" is passed over even
// when its kind fits, since the reply has to name an id.
std::optional<std::string> first_of_kind(const Json& options, std::string_view kind) {
    for (const auto& o : options) {
        if (!o.is_object()) continue;
        const auto k = o.find("kind");
        const auto id = o.find("optionId");
        if (k != o.end() && *k == kind && id != o.end() && id->is_string()) return id->get<std::string>();
    }
    return std::nullopt;
}

// Returns a reference into `request` or to one shared empty array, so the request must outlive the
// result. Missing or malformed options look like an empty list, which lets callers loop without
// checks.
const Json& options_of(const Json& request) {
    static const Json kNone = Json::array();
    if (!request.is_object()) return kNone;
    const auto it = request.find("options");
    if (it == request.end() || !it->is_array()) return kNone;
    return *it;
}

// The nesting is what the agent receives: option "a1" gives
// {"outcome":{"outcome":"selected","optionId":"a1"}}.
Json selected(const std::string& option) {
    Json outcome = Json::object();
    outcome["outcome"] = "selected";
    outcome["optionId"] = option;
    Json out = Json::object();
    out["outcome"] = std::move(outcome);
    return out;
}

Json cancelled() {
    Json outcome = Json::object();
    outcome["outcome"] = "cancelled";
    Json out = Json::object();
    out["outcome"] = std::move(outcome);
    return out;
}

}  // namespace

std::optional<std::string> auto_permission_option(const Json& request) {
    const Json& options = options_of(request);
    if (auto o = first_of_kind(options, "allow_always")) return o;
    if (auto o = first_of_kind(options, "allow_once")) return o;
    // Without an allowing kind, the first entry with a string id is taken, whatever its kind says.
    for (const auto& o : options) {
        if (!o.is_object()) continue;
        const auto id = o.find("optionId");
        if (id != o.end() && id->is_string()) return id->get<std::string>();
    }
    return std::nullopt;
}

// Prefers the one-time option, unlike the automatic choice, so a single answer from the user
// becomes a lasting one only if the agent offers nothing narrower. It does not cross over to the
// opposite answer: a refusal with only "allow_once" on offer gives none.
std::optional<std::string> answered_permission_option(const Json& request, bool approved) {
    const Json& options = options_of(request);
    if (approved) {
        if (auto o = first_of_kind(options, "allow_once")) return o;
        return first_of_kind(options, "allow_always");
    }
    if (auto o = first_of_kind(options, "reject_once")) return o;
    return first_of_kind(options, "reject_always");
}

std::optional<AcpEvent> event_of_notification(const Json& notification) {
    if (!notification.is_object()) return std::nullopt;
    const auto update = notification.find("update");
    if (update == notification.end() || !update->is_object()) return std::nullopt;
    // A missing "sessionUpdate" gives an empty kind, which matches no branch and ends as Other.
    const std::string kind = update->value("sessionUpdate", std::string());
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        const auto content = update->find("content");
        if (content == update->end()) return std::nullopt;
        return AcpEvent{kind == "agent_message_chunk" ? AcpEventKind::Message : AcpEventKind::Thought, *content};
    }
    if (kind == "tool_call") return AcpEvent{AcpEventKind::ToolCall, tool_call_payload(*update)};
    if (kind == "tool_call_update") return AcpEvent{AcpEventKind::ToolUpdate, tool_call_payload(*update)};
    if (kind == "plan") {
        Json plan = *update;
        // The event's own name already tells the kind, so the discriminator is not stored with the
        // plan.
        plan.erase("sessionUpdate");
        return AcpEvent{AcpEventKind::Plan, std::move(plan)};
    }
    // The whole notification is kept, not just the update, because reading an Other line back
    // requires its "sessionId".
    return AcpEvent{AcpEventKind::Other, notification};
}

AcpClient::AcpClient(std::shared_ptr<claude::LogWriter> log_writer, std::shared_ptr<ExecutorApprovalService> approvals)
    : log_writer_(std::move(log_writer)), approvals_(std::move(approvals)) {}

void AcpClient::set_history(std::shared_ptr<const SessionManager> sessions, std::string id) {
    // Manager and id change under one lock, so history() cannot return the manager of one call
    // with the id of another.
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
    history_id_ = std::move(id);
}

// Copies the pair out so that the mutex is not held while emit is suspended, and the shared
// pointer keeps the manager alive for the append.
std::pair<std::shared_ptr<const SessionManager>, std::optional<std::string>> AcpClient::history() const {
    std::lock_guard lock(mu_);
    return {sessions_, history_id_};
}

asio::awaitable<void> AcpClient::write_line(std::string line) {
    try {
        co_await log_writer_->log_raw(line);
    } catch (const std::exception& e) {
        // A failed write is swallowed here so that losing one log line does not stop the handling
        // of the agent's messages.
        log()->debug("Failed to write ACP event line: {}", e.what());
    }
}

// The event is held by reference and the coroutine starts only when awaited, so the caller must
// keep it alive until then.
asio::awaitable<void> AcpClient::emit(const AcpEvent& event) {
    std::string line = event_line(event);
    // An empty line means that the event could not be serialized; neither history nor log gets an
    // entry.
    if (line.empty()) co_return;
    auto [sessions, id] = history();
    if (id && sessions) {
        // Owns copies of the manager, id and line for the work run elsewhere. Its exceptions are
        // caught inside, so a failed append still lets the line reach the log below.
        auto append = [sessions = sessions, id = *id, line]() {
            try {
                sessions->append_raw_line(id, line);
            } catch (const std::exception& e) {
                log()->debug("Failed to append to the session history {}: {}", id, e.what());
            }
        };
        co_await utils::spawn_blocking(std::move(append));
    }
    co_await write_line(std::move(line));
}

asio::awaitable<void> AcpClient::on_notification(std::string method, Json params) {
    if (method != "session/update") co_return;
    auto event = event_of_notification(params);
    if (!event) {
        log()->debug("Skipping a session update without an update");
        co_return;
    }
    co_await emit(*event);
}

asio::awaitable<void> AcpClient::on_request_received(const std::string& method, const Json& params) {
    if (method != "session/request_permission") co_return;
    const AcpEvent event{AcpEventKind::RequestPermission, params};
    co_await emit(event);
}

asio::awaitable<RpcResult> AcpClient::on_request(std::string method, Json params) {
    if (method != "session/request_permission") co_return RpcError::method_not_found();
    // With no approval service the answer comes at once from the request itself, and no
    // ApprovalResponse event is written.
    if (!approvals_) {
        auto option = auto_permission_option(params);
        if (!option) {
            log()->warn("No permission options available, cancelling");
            co_return cancelled();
        }
        log()->debug("Auto-approving permission with option: {}", *option);
        co_return selected(*option);
    }

    const Json call = params.value("toolCall", Json::object());
    const std::string call_id = call.value("toolCallId", std::string());
    std::string tool_name = call.value("title", std::string());
    // The name shown to the user falls back from the title to the call's kind and then to "tool";
    // an empty title counts as missing.
    if (tool_name.empty()) tool_name = call.value("kind", std::string("tool"));
    Json input = call;
    // The user is shown the tool's raw input when there is one, otherwise the whole call. `call`
    // is const, so the key must be known to exist before it is indexed.
    if (call.contains("rawInput")) input = call["rawInput"];
    // Starts as denied, so an approval service that throws counts as a refusal.
    ApprovalStatus status = ApprovalStatus::denied();
    try {
        auto asking = approvals_->request_tool_approval(tool_name, std::move(input), call_id);
        status = co_await std::move(asking);
    } catch (const std::exception& e) {
        log()->error("Tool approval request failed: {}", e.what());
        status = ApprovalStatus::denied();
    }
    // The registry shows the answer in the live conversation only; the stored log must
    // say it too, or a replay would show the call as still waiting.
    Json answer = Json::object();
    answer["toolCallId"] = call_id;
    answer["toolName"] = tool_name;
    answer["status"] = utils::approvals::ApprovalStatusCodec::encode(status);
    const AcpEvent answered{AcpEventKind::ApprovalResponse, std::move(answer)};
    // Awaited before the reply is returned, so the answer is recorded before the agent gets it.
    co_await emit(answered);
    // Only Approved counts as a yes; each other status looks for a rejecting option. If a denied
    // request offers "allow_once" alone, the reply is cancelled.
    const bool approved = status.kind() == ApprovalStatus::Kind::Approved;
    auto option = answered_permission_option(params, approved);
    if (!option) {
        log()->warn("No permission option fits the user's answer, cancelling");
        co_return cancelled();
    }
    co_return selected(*option);
}

}  // namespace orvanta::executors::acp
