/*
 * Handles what arrives from the Codex app server during a session. Each incoming line is logged
 * first, shortened or redacted where needed, and then acted on. An approval request is checked,
 * put to the approval service, recorded and answered; a denial with a reason aborts the turn and
 * queues the reason. The queue is sent once Codex reports the aborted turn, or when the
 * conversation id is set. Peer, conversation id and queue each have their own mutex, and no two of
 * them are held at the same time.
 */
#include "executors/agents/codex/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "executors/error.hpp"
#include "executors/agents/codex/records.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors::codex {

namespace asio = boost::asio;
using utils::approvals::ApprovalStatus;

namespace {

auto log() { return utils::logger("executors::codex::client"); }

// Waited before every approval is decided, automatic ones included.
constexpr std::chrono::milliseconds kApprovalPause{20};
constexpr std::string_view kTokenPlaceholder = "********";

// The pointer refers into `object`, so it is valid only while that object lives unchanged. A key
// holding null gives a non-null pointer; only a missing key or a non-object gives nullptr.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent, null and string pass; a number or an object makes the whole request unreadable.
bool is_optional_string(const Json* v) { return !v || v->is_null() || v->is_string(); }

Json value_or_null(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? *v : Json();
}

// The approval request's parameters as the approval service sees them, with the
// protocol's keys in its order; none when they do not read as the request kind.
std::optional<Json> exec_tool_input(const Json& p) {
    const Json* conversation = member(p, "conversationId");
    const Json* call = member(p, "callId");
    const Json* command = member(p, "command");
    const Json* cwd = member(p, "cwd");
    if (!conversation || !conversation->is_string() || !utils::Uuid::parse(conversation->get_ref<const std::string&>()))
        return std::nullopt;
    // The short-circuit order matters: each pointer is tested before it is dereferenced, and a
    // missing key ends the check.
    if (!call || !call->is_string() || !command || !command->is_array() || !cwd || !cwd->is_string())
        return std::nullopt;
    // One non-string word rejects the request: ["ls", "-l"] passes, ["ls", 3] does not.
    for (const auto& word : *command)
        if (!word.is_string()) return std::nullopt;
    if (!is_optional_string(member(p, "reason"))) return std::nullopt;
    Json out = Json::object();
    // Only these keys are passed on. Absent ones become null, and `risk` and `parsedCmd` are
    // copied without a type check.
    for (const char* key : {"conversationId", "callId", "command", "cwd", "reason", "risk", "parsedCmd"})
        out[key] = value_or_null(p, key);
    // The approval service gets an empty list rather than null when Codex sends no parsed command.
    if (out["parsedCmd"].is_null()) out["parsedCmd"] = Json::array();
    return out;
}

// Counterpart of exec_tool_input for file changes. `fileChanges` must be an object, but its
// entries are passed through unchecked.
std::optional<Json> patch_tool_input(const Json& p) {
    const Json* conversation = member(p, "conversationId");
    const Json* call = member(p, "callId");
    const Json* changes = member(p, "fileChanges");
    if (!conversation || !conversation->is_string() || !utils::Uuid::parse(conversation->get_ref<const std::string&>()))
        return std::nullopt;
    if (!call || !call->is_string() || !changes || !changes->is_object()) return std::nullopt;
    if (!is_optional_string(member(p, "reason")) || !is_optional_string(member(p, "grantRoot"))) return std::nullopt;
    Json out = Json::object();
    for (const char* key : {"conversationId", "callId", "fileChanges", "reason", "grantRoot"})
        out[key] = value_or_null(p, key);
    return out;
}

// A response whose result carries a sign-in token, with the token replaced; none when
// the line carries none.
std::optional<std::string> redacted(const JSONRPCResponse& response) {
    // A result that is not an object yields nullptr here, so such responses are logged unchanged.
    const Json* token = member(response.result, "authToken");
    if (!token || token->is_null()) return std::nullopt;
    // Works on a copy: the response itself keeps its token, and the logged line keeps its id and
    // other fields.
    Json result = response.result;
    result["authToken"] = std::string(kTokenPlaceholder);
    return utils::json::to_compact(make_response(response.id, std::move(result)));
}

// A sessionConfigured notification without its initial messages, which repeat a
// resumed session's whole history; none for any other line.
std::optional<std::string> without_initial_messages(const JSONRPCNotification& n) {
    if (n.method != "sessionConfigured" || !n.params || !n.params->is_object()) return std::nullopt;
    const Json& p = *n.params;
    const Json* session = member(p, "sessionId");
    // `model` and `rolloutPath` need only be present; their types are not checked.
    if (!session || !session->is_string() || !member(p, "model") || !member(p, "rolloutPath")) return std::nullopt;
    // The parameters are rebuilt from a fixed list, so a key not named here does not reach the
    // log. `initialMessages` is then overwritten, which keeps the key but not the history.
    Json params = Json::object();
    for (const char* key :
         {"sessionId", "model", "reasoningEffort", "historyLogId", "historyEntryCount", "initialMessages", "rolloutPath"})
        params[key] = value_or_null(p, key);
    params["initialMessages"] = nullptr;
    return utils::json::to_compact(make_notification(n.method, std::move(params)));
}

// The names an approval goes by: asked as, recorded as, and in the log lines.
struct ApprovalNames {
    // Tool name given to the approval service.
    const char* tool;
    // Tool name written into the ApprovalRecord in the execution's log.
    const char* record;
    // Word used when the request to the service fails.
    const char* what;
    // Word used when a denial reason is queued; for commands it differs from `what` ("exec"
    // against "command").
    const char* feedback;
};
ApprovalNames approval_names(bool patch) {
    if (patch) return {"edit", "codex.apply_patch", "patch", "patch"};
    return {"bash", "codex.exec_command", "command", "exec"};
}

}  // namespace

// Maps a decision to the protocol's words. Denied with the reason " use tabs " gives "abort" and
// the feedback "use tabs"; denied with a blank reason gives plain "denied" and no feedback, so the
// turn is not aborted.
ReviewOutcome review_decision(const ApprovalStatus& status, bool auto_approve) {
    // Checked before the status, so automatic approval covers the rest of the session whatever the
    // status says.
    if (auto_approve) return {"approved_for_session", std::nullopt};
    switch (status.kind()) {
    case ApprovalStatus::Kind::Approved:
        return {"approved", std::nullopt};
    case ApprovalStatus::Kind::Denied:
        if (status.reason()) {
            // The view points into `status`, which is why the reason is copied into the outcome.
            const std::string_view reason = utils::text::trim(*status.reason());
            if (!reason.empty()) return {"abort", std::string(reason)};
        }
        return {"denied", std::nullopt};
    // No decision counts as a refusal: both kinds end in "denied" without feedback.
    case ApprovalStatus::Kind::TimedOut:
    case ApprovalStatus::Kind::Pending:
        break;
    }
    return {"denied", std::nullopt};
}

Json user_message_params(const std::string& conversation_id, const std::string& text) {
    Json data = Json::object();
    data["text"] = text;
    Json item = Json::object();
    item["type"] = "text";
    item["data"] = std::move(data);
    Json params = Json::object();
    params["conversationId"] = conversation_id;
    // The protocol takes a list of items; this wraps the single text item in one.
    params["items"] = Json::array({std::move(item)});
    return params;
}

AppServerClient::AppServerClient(std::shared_ptr<claude::LogWriter> log_writer,
                                 std::shared_ptr<ExecutorApprovalService> approvals, bool auto_approve)
    : log_writer_(std::move(log_writer)), approvals_(std::move(approvals)), auto_approve_(auto_approve) {}

void AppServerClient::attach_peer(std::shared_ptr<JsonRpcPeer> peer) {
    std::lock_guard lock(peer_mu_);
    if (!peer_) peer_ = std::move(peer);
}

// Returns a shared pointer, so the peer stays alive for the caller after the lock is released.
// Throws while no peer is attached.
std::shared_ptr<JsonRpcPeer> AppServerClient::peer() const {
    std::lock_guard lock(peer_mu_);
    if (!peer_) throw ExecutorError::io(std::make_error_code(std::errc::io_error), "Codex RPC peer not attached");
    return peer_;
}

void AppServerClient::set_conversation_id(std::string id) {
    {
        // This scope must end before the flush below, which locks the same non-recursive mutex and
        // would otherwise deadlock.
        std::lock_guard lock(conversation_mu_);
        conversation_id_ = std::move(id);
    }
    flush_pending_feedback();
}

asio::awaitable<void> AppServerClient::on_request(std::shared_ptr<JsonRpcPeer> peer, std::string raw,
                                                  JSONRPCRequest request) {
    // Logged before any check, so a request that is rejected below still appears in the
    // execution's log.
    co_await log_writer_->log_raw(raw);
    // Missing parameters become null, which both input readers turn away as unreadable.
    const Json params = request.params.value_or(Json());
    // These two approval methods are not answered; the error goes to the caller.
    if (request.method == "item/commandExecution/requestApproval" ||
        request.method == "item/fileChange/requestApproval") {
        log()->error("received unsupported server request: {} id={} params={}", request.method,
                     utils::json::to_compact(request.id), utils::json::to_compact(params));
        throw ExecutorError::approval(ExecutorApprovalError::request_failed("unsupported server request"));
    }
    std::optional<Json> input;
    std::string kind;
    if (request.method == "execCommandApproval") {
        input = exec_tool_input(params);
        kind = "exec";
    } else if (request.method == "applyPatchApproval") {
        input = patch_tool_input(params);
        kind = "patch";
    }
    // Reached for an unknown method and for a known one with bad parameters; `kind` tells them
    // apart. Either way a null result is sent, so that Codex does not wait for an answer.
    if (!input) {
        std::string why = "unreadable parameters";
        if (kind.empty()) why = "unknown method";
        log()->debug("Unhandled server request `{}`: {}", request.method, why);
        const Json answer = make_response(request.id, Json());
        co_await peer->send(answer);
        co_return;
    }
    // Cannot fail on the type: both readers accept only a string `callId`.
    std::string call_id = (*input)["callId"].get<std::string>();
    co_await handle_approval(*peer, request.id, std::move(kind), std::move(*input), std::move(call_id));
}

// Always works towards an answer: a failing approval service becomes a denial. The order is ask,
// record, answer, and only then queue the reason.
asio::awaitable<void> AppServerClient::handle_approval(JsonRpcPeer& peer, const Json& request_id, std::string kind,
                                                       Json tool_input, std::string call_id) {
    const bool patch = kind == "patch";
    const ApprovalNames names = approval_names(patch);
    std::string tool = names.tool;
    ApprovalStatus status;
    // Carries the error out of the handler and marks that the status must be replaced.
    std::optional<std::string> failure;
    try {
        // `call_id` is copied, not moved, because the record below needs it again.
        status = co_await request_approval(std::move(tool), std::move(tool_input), call_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("failed to request {} approval: {}", names.what, *failure);
        // The text counts as a denial reason, so review_decision answers "abort" and the same text
        // is queued as feedback.
        status = ApprovalStatus::denied("approval service error");
    }
    const ApprovalRecord record{call_id, names.record, status};
    co_await log_writer_->log_raw(record.raw());
    ReviewOutcome outcome = review_decision(status, auto_approve_);
    Json result = Json::object();
    result["decision"] = outcome.decision;
    const Json answer = make_response(request_id, std::move(result));
    co_await peer.send(answer);
    // Only queued here: the message waits until on_notification sees the aborted turn.
    if (outcome.feedback) {
        log()->debug("queueing {} denial feedback: {}", names.feedback, *outcome.feedback);
        enqueue_feedback(std::move(*outcome.feedback));
    }
}

asio::awaitable<ApprovalStatus> AppServerClient::request_approval(std::string tool_name, Json tool_input,
                                                                  std::string call_id) {
    asio::steady_timer pause(co_await asio::this_coro::executor, kApprovalPause);
    co_await pause.async_wait(asio::use_awaitable);
    // With automatic approval the service is never consulted, so it may be null in that case.
    if (auto_approve_) co_return ApprovalStatus::approved();
    // Ends up as a denial, since handle_approval catches it.
    if (!approvals_) throw ExecutorError::approval(ExecutorApprovalError::service_unavailable());
    try {
        co_return co_await approvals_->request_tool_approval(std::move(tool_name), std::move(tool_input),
                                                             std::move(call_id));
    } catch (const ExecutorApprovalError& e) {
        // Rewrapped so that callers see service failures as the same error type as a missing
        // service.
        throw ExecutorError::approval(e);
    }
}

asio::awaitable<void> AppServerClient::on_response(std::shared_ptr<JsonRpcPeer>, std::string raw,
                                                   const JSONRPCResponse& response) {
    // The raw line must not be logged on this path, as it still holds the token.
    if (auto clean = redacted(response)) {
        co_await log_writer_->log_raw(*clean);
        co_return;
    }
    co_await log_writer_->log_raw(raw);
}

asio::awaitable<void> AppServerClient::on_error(std::shared_ptr<JsonRpcPeer>, std::string raw, const JSONRPCError&) {
    co_await log_writer_->log_raw(raw);
}

asio::awaitable<void> AppServerClient::on_non_json(std::string raw) { co_await log_writer_->log_raw(raw); }

asio::awaitable<bool> AppServerClient::on_notification(std::shared_ptr<JsonRpcPeer>, std::string raw,
                                                       JSONRPCNotification notification) {
    // Only the logged text is shortened; the checks below use the notification as received.
    if (auto shorter = without_initial_messages(notification)) {
        co_await log_writer_->log_raw(*shorter);
    } else {
        co_await log_writer_->log_raw(raw);
    }
    const std::string& method = notification.method;
    // Matches by both ends, so "codex/event/turn_aborted" fits, as does any name with more between
    // prefix and suffix.
    if (method.starts_with("codex/event") && method.ends_with("turn_aborted")) {
        log()->debug("codex turn aborted; flushing feedback queue");
        flush_pending_feedback();
        co_return false;
    }
    // True only for the finished task; an aborted turn returned false above.
    co_return method == "codex/event/task_complete";
}

asio::awaitable<void> AppServerClient::on_reader_stopped(std::string reason) {
    const ErrorRecord record{ErrorRecord::Kind::LaunchError, std::move(reason)};
    try {
        co_await log_writer_->log_raw(record.raw());
    } catch (const std::exception& e) {
        // The log itself failed; the failed end of the turn still tells the user.
        log()->warn("Could not record why the Codex turn ended: {}", e.what());
    }
}

void AppServerClient::enqueue_feedback(std::string text) {
    if (utils::text::trim(text).empty()) return;
    std::lock_guard lock(feedback_mu_);
    feedback_.push_back(std::move(text));
}

// Takes the whole queue at once under the lock. Sending happens outside it, so new reasons can be
// queued meanwhile and no reason is sent twice.
void AppServerClient::flush_pending_feedback() {
    std::deque<std::string> texts;
    {
        std::lock_guard lock(feedback_mu_);
        texts.swap(feedback_);
    }
    if (texts.empty()) return;
    std::optional<std::string> conversation;
    {
        std::lock_guard lock(conversation_mu_);
        conversation = conversation_id_;
    }
    // The queue was emptied above, so these reasons are gone and are not kept for a later flush.
    if (!conversation) {
        log()->warn("pending Codex feedback but conversation id unavailable; dropping {} messages", texts.size());
        return;
    }
    for (auto& text : texts) {
        const std::string_view trimmed = utils::text::trim(text);
        if (!trimmed.empty()) spawn_feedback_message(*conversation, std::string(trimmed));
    }
}

// Starts the request and returns at once. Failures are logged, never thrown, so one message that
// cannot be sent does not stop the others.
void AppServerClient::spawn_feedback_message(std::string conversation_id, std::string text) {
    std::shared_ptr<JsonRpcPeer> rpc;
    try {
        rpc = peer();
    } catch (const std::exception& e) {
        log()->error("failed to send feedback follow-up message: {}", e.what());
        return;
    }
    const Json id = rpc->next_request_id();
    Json message = make_request(id, "sendUserMessage", user_message_params(conversation_id, "User feedback: " + text));
    const auto ex = rpc->get_executor();
    // Everything is captured by value, the shared peer included, because this function returns
    // before the request finishes.
    asio::co_spawn(
        ex,
        [rpc, id, message = std::move(message)]() -> asio::awaitable<void> {
            // `asio::detached` discards the outcome, so an error not caught here would vanish
            // without a trace.
            try {
                (void)co_await rpc->request(id, message, "sendUserMessage");
            } catch (const std::exception& e) {
                log()->error("failed to send feedback follow-up message: {}", e.what());
            }
        },
        asio::detached);
}

}  // namespace orvanta::executors::codex
