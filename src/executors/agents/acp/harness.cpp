/*
 * Runs one agent turn over the child's pipes: a coroutine goes through initialize, session/new, an
 * optional authenticate and session/prompt, and reports its progress as event lines through the
 * client. `spawn` builds the shell command and hands the child to `bootstrap_acp_connection`,
 * which wires peer, client and log writer and starts that coroutine beside a second one that waits
 * for an interrupt. The two share the peer and a mutex-guarded session id, without which an
 * interrupt cannot name what it cancels. The caller gets the child, a receiver for the outcome and
 * a sender for the interrupt.
 */
#include "executors/agents/acp/harness.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "executors/error.hpp"
#include "executors/agents/acp/client.hpp"
#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/peer.hpp"
#include "executors/agents/acp/session.hpp"
#include "executors/agents/claude/log_writer.hpp"
#include "executors/process_group.hpp"
#include "executors/stdout_dup.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/shell.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors::acp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Pipe = asio::posix::stream_descriptor;

namespace {

auto log() { return utils::logger("executors::acp::harness"); }

/// The agent's session id, once the session exists; read by the interrupt watcher.
struct SessionState {
    std::mutex mu;
    // Empty until session/new has been answered with a usable id; guarded by `mu`.
    std::optional<std::string> acp_session_id;
};

// Everything `run_session` needs, held by value because the coroutine outlives the call that
// starts it. The shared pointers keep the peer and the client alive for as long as the session
// runs.
struct SessionTask {
    std::shared_ptr<AcpPeer> peer;
    std::shared_ptr<AcpClient> client;
    std::shared_ptr<SessionState> state;
    std::string session_namespace;
    std::optional<std::string> auth_method;
    std::string prompt;
    fs::path current_dir;
    std::optional<std::string> resume_session_id;
    // One-shot: each way through `run_session` that ends normally sends exactly one outcome,
    // either in `fail_session` or after the prompt's answer.
    OneShotSender<ExecutorExitResult> exit;
};

// Declares that the client reads and writes no files and runs no terminal for the agent, so the
// agent has to do that work by itself.
Json initialize_params() {
    Json fs_caps = Json::object();
    fs_caps["readTextFile"] = false;
    fs_caps["writeTextFile"] = false;
    Json caps = Json::object();
    caps["fs"] = std::move(fs_caps);
    caps["terminal"] = false;
    Json params = Json::object();
    params["protocolVersion"] = 1;
    params["clientCapabilities"] = std::move(caps);
    return params;
}

// False for an error answer, for a result without an "authMethods" array and for an array without
// the id, so a failed initialize simply counts as offering nothing.
bool offers_auth_method(const RpcResult& init, const std::string& method) {
    const auto* result = std::get_if<Json>(&init);
    if (!result || !result->is_object()) return false;
    const auto methods = result->find("authMethods");
    if (methods == result->end() || !methods->is_array()) return false;
    for (const auto& m : *methods)
        if (m.is_object() && m.value("id", std::string()) == method) return true;
    return false;
}

// Only an error with this one code leads to the authentication step; a result or another error
// does not.
bool needs_authentication(const RpcResult& answer) {
    const auto* e = std::get_if<RpcError>(&answer);
    return e && e->code == -32000;
}

// For text kinds only, since the payload is built as a JSON string. It goes straight to the
// client's line writer and not through `emit`.
asio::awaitable<void> write_event(AcpClient& client, AcpEventKind kind, std::string text) {
    const AcpEvent event = AcpEvent::text(kind, std::move(text));
    std::string line = event_line(event);
    co_await client.write_line(std::move(line));
}

// Ends a run whose session could not be made: the agent's text in the log, a failed end.
asio::awaitable<void> fail_session(SessionTask& t, const char* what, std::string text) {
    log()->error("{}{}", what, text);
    co_await write_event(*t.client, AcpEventKind::Error, std::move(text));
    // Sent once the error event has been handed to the writer, so that the reason comes before the
    // outcome; the agent's input is closed last.
    t.exit.send(ExecutorExitResult::Failure);
    co_await t.peer->close_input();
}

// Takes the task by value so that the coroutine frame owns it; a reference would dangle once the
// starting function returned.
asio::awaitable<void> run_session(SessionTask t) {
    std::shared_ptr<const SessionManager> sessions;
    // The message is carried out of the handler because C++ allows no co_await inside a catch
    // block, and `fail_session` has to be awaited.
    std::optional<std::string> store_error;
    try {
        // Opening the store may touch the disk, so it goes through `spawn_blocking` and captures
        // the namespace by value.
        auto open = [ns = t.session_namespace]() { return std::make_shared<const SessionManager>(SessionManager::open(ns)); };
        sessions = co_await utils::spawn_blocking(std::move(open));
    } catch (const std::exception& e) {
        store_error = e.what();
    }
    if (store_error) {
        std::string text = *store_error;
        co_await fail_session(t, "Failed to create session manager: ", std::move(text));
        co_return;
    }

    Json init_params = initialize_params();
    // The answer is kept for the authentication step, which looks up the offered methods in it.
    const RpcResult init = co_await t.peer->request("initialize", std::move(init_params));

    // A follow-up starts a fresh agent session under a history id of its own, seeded with
    // a copy of the earlier history.
    std::optional<std::string> history_id;
    std::optional<std::string> history_text;
    if (t.resume_session_id) {
        history_id = utils::Uuid::new_v4().to_string();
        // Both steps tolerate failure. If the fork throws, the read is still tried; if the read
        // throws too, the result is empty and the new session starts without the earlier history
        // instead of ending the run.
        auto fork = [sessions, from = *t.resume_session_id, to = *history_id]() -> std::optional<std::string> {
            try {
                sessions->fork_session(from, to);
            } catch (const std::exception& e) {
                log()->debug("Failed to fork session {}: {}", from, e.what());
            }
            try {
                return sessions->read_session_raw(to);
            } catch (const std::exception& e) {
                log()->debug("Failed to read session {}: {}", to, e.what());
                return std::nullopt;
            }
        };
        history_text = co_await utils::spawn_blocking(std::move(fork));
    }

    Json new_params = Json::object();
    new_params["cwd"] = t.current_dir.string();
    new_params["mcpServers"] = Json::array();
    // The history travels in the "_meta" member, which is left out altogether when there is none
    // to send.
    if (history_text) {
        Json meta = Json::object();
        meta["history_jsonl"] = *history_text;
        new_params["_meta"] = std::move(meta);
    }
    // A copy goes out first, because the same parameters are needed again if the agent asks for
    // authentication.
    Json first_params = new_params;
    RpcResult created = co_await t.peer->request("session/new", std::move(first_params));
    // All three must hold: the refusal has the authentication code, the harness names a method,
    // and the agent offered that method. Otherwise the refusal stays in `created` and ends the run
    // below.
    if (needs_authentication(created) && t.auth_method && offers_auth_method(init, *t.auth_method)) {
        Json auth_params = Json::object();
        auth_params["methodId"] = *t.auth_method;
        const RpcResult auth = co_await t.peer->request("authenticate", std::move(auth_params));
        if (const auto* e = std::get_if<RpcError>(&auth)) {
            std::string text = e->display();
            co_await fail_session(t, "Failed to authenticate: ", std::move(text));
            co_return;
        }
        // One retry only: a second refusal is handled like any other error.
        created = co_await t.peer->request("session/new", std::move(new_params));
    }
    if (const auto* e = std::get_if<RpcError>(&created)) {
        std::string text = e->display();
        co_await fail_session(t, "Failed to create session: ", std::move(text));
        co_return;
    }
    const Json& result = std::get<Json>(created);
    // Stays empty when "sessionId" is missing or is not a string, so one check covers these cases
    // and an empty id.
    std::string acp_session_id;
    if (result.is_object() && result.contains("sessionId") && result["sessionId"].is_string())
        acp_session_id = result["sessionId"].get<std::string>();
    if (acp_session_id.empty()) {
        std::string text = "the agent returned no session id";
        co_await fail_session(t, "Failed to create session: ", std::move(text));
        co_return;
    }
    {
        // From here on an interrupt can cancel the session. The lock covers just the assignment
        // and is never held across a co_await.
        std::lock_guard lock(t.state->mu);
        t.state->acp_session_id = acp_session_id;
    }
    // The history file is named by this id: an id of the agent's that could not name a
    // file inside the folder is replaced by one of our own.
    if (!history_id) {
        if (SessionManager::is_valid_history_id(acp_session_id)) {
            history_id = acp_session_id;
        } else {
            history_id = utils::Uuid::new_v4().to_string();
        }
    }

    // The plain prompt is the fallback when the resume prompt cannot be built, so a follow-up is
    // still sent.
    std::string prompt_text = t.prompt;
    if (t.resume_session_id) {
        // Built from the forked history, under the new id, so it has to come after the fork.
        auto resume = [sessions, id = *history_id, prompt = t.prompt]() -> std::optional<std::string> {
            try {
                return sessions->generate_resume_prompt(id, prompt);
            } catch (const std::exception& e) {
                log()->debug("Failed to build the resume prompt: {}", e.what());
                return std::nullopt;
            }
        };
        if (auto text = co_await utils::spawn_blocking(std::move(resume))) prompt_text = std::move(*text);
    }

    std::string start_text = *history_id;
    // The line carries the history id and not the agent's session id: it is what a later follow-up
    // passes back as `resume_session_id`. It is written before the client is given the history.
    co_await write_event(*t.client, AcpEventKind::SessionStart, std::move(start_text));
    t.client->set_history(sessions, *history_id);
    // Records the prompt as the user gave it, even when the agent is sent the longer resume
    // prompt. It is emitted after `set_history`, so the client already knows the history at that
    // point.
    const AcpEvent user = AcpEvent::text(AcpEventKind::User, t.prompt);
    co_await t.client->emit(user);

    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(prompt_text);
    Json prompt_params = Json::object();
    // The protocol keeps using the agent's own id, whatever the history id is.
    prompt_params["sessionId"] = acp_session_id;
    prompt_params["prompt"] = Json::array({std::move(block)});
    const RpcResult answer = co_await t.peer->request("session/prompt", std::move(prompt_params));
    ExecutorExitResult outcome = ExecutorExitResult::Success;
    if (const auto* ok = std::get_if<Json>(&answer)) {
        // A missing stop reason counts as "end_turn". The value is written with `dump`, so a
        // string keeps its quotes: end_turn becomes a text of ten characters, two of them quotes.
        Json reason = Json("end_turn");
        if (ok->is_object() && ok->contains("stopReason")) reason = (*ok)["stopReason"];
        std::string text = reason.dump();
        co_await write_event(*t.client, AcpEventKind::Done, std::move(text));
    } else {
        const auto& e = std::get<RpcError>(answer);
        std::string data = "None";
        if (e.data) data = "Some(" + e.data->dump() + ")";
        log()->debug("error {} {} {}", e.code, e.message, data);
        if (is_shut_down(e)) {
            // The connection went before the answer: the agent's program ended (a
            // stop kills it too, and then the stop owns the run's end).
            log()->debug("ACP server killed");
            // No error event is written here; the outcome alone tells that the connection was
            // lost.
            outcome = ExecutorExitResult::ProgramEnded;
        } else {
            std::string text = e.display();
            co_await write_event(*t.client, AcpEventKind::Error, std::move(text));
            outcome = ExecutorExitResult::Failure;
        }
    }
    // The outcome goes out before the input is closed, so it is already settled when the agent
    // reacts to the end of its input.
    t.exit.send(outcome);
    Json cancel = Json::object();
    cancel["sessionId"] = acp_session_id;
    (void)co_await t.peer->notify("session/cancel", std::move(cancel));
    co_await t.peer->close_input();
}

// Holds the peer weakly, so that waiting for an interrupt that may never come does not keep the
// connection alive after the session has ended.
asio::awaitable<void> watch_interrupt(std::weak_ptr<AcpPeer> weak, std::shared_ptr<SessionState> state,
                                      OneShotReceiver<InterruptRequest> interrupt) {
    const std::optional<InterruptRequest> requested = co_await interrupt.receive();
    // Nothing received means that no interrupt was requested, and the coroutine just ends.
    if (!requested) co_return;
    std::optional<std::string> id;
    {
        std::lock_guard lock(state->mu);
        // Copied under the lock, so that the lock is free again before the notification is
        // awaited.
        id = state->acp_session_id;
    }
    auto peer = weak.lock();
    // With the peer gone or no session made yet, there is nothing to cancel.
    if (!peer || !id) co_return;
    Json cancel = Json::object();
    cancel["sessionId"] = *id;
    (void)co_await peer->notify("session/cancel", std::move(cancel));
}

// Completion handler of the session coroutine: a null pointer means that it returned normally,
// otherwise the exception is logged here, as nobody awaits the coroutine.
void log_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log()->error("ACP session task failed: {}", ex.what());
    }
}

}  // namespace

asio::awaitable<SpawnedProcess> bootstrap_acp_connection(const AcpAgentHarness& harness, AcpRun run,
                                                         ProcessGroupChild child) {
    const auto ex = co_await asio::this_coro::executor;
    // Kept outside the try block because killing the child has to be awaited, which a catch block
    // does not allow.
    std::optional<ExecutorError> failure;
    std::optional<SpawnedProcess> spawned;
    try {
        std::optional<Pipe> child_stdout = child.take_stdout();
        if (!child_stdout)
            throw ExecutorError::io(std::make_error_code(std::errc::broken_pipe), "Child process has no stdout");
        std::optional<Pipe> child_stdin = child.take_stdin();
        if (!child_stdin)
            throw ExecutorError::io(std::make_error_code(std::errc::broken_pipe), "Child process has no stdin");
        // Must follow `take_stdout`: the peer needs the pipe the agent writes to, while this one
        // is put in place for the log lines.
        Pipe log_pipe = create_stdout_pipe_writer(child);

        auto log_writer = std::make_shared<claude::LogWriter>(std::move(log_pipe));
        auto client = std::make_shared<AcpClient>(log_writer, std::move(run.approvals));
        auto peer = AcpPeer::spawn(std::move(*child_stdin), std::move(*child_stdout), client);
        auto state = std::make_shared<SessionState>();
        auto [exit_tx, exit_rx] = one_shot<ExecutorExitResult>(ex);
        auto [interrupt_tx, interrupt_rx] = one_shot<InterruptRequest>(ex);

        std::weak_ptr<AcpPeer> weak = peer;
        // Started before the session, so an interrupt finds a waiting receiver; it stays without
        // effect until the session id is set.
        asio::co_spawn(ex, watch_interrupt(std::move(weak), state, std::move(interrupt_rx)), asio::detached);
        SessionTask task{peer,
                         client,
                         state,
                         harness.session_namespace,
                         harness.auth_method,
                         std::move(run.prompt),
                         std::move(run.current_dir),
                         std::move(run.resume_session_id),
                         std::move(exit_tx)};
        asio::co_spawn(ex, run_session(std::move(task)), log_failure);
        // The child is moved last, so the failure path below still owns it if an earlier step
        // throws.
        spawned.emplace(SpawnedProcess{std::move(child), std::move(exit_rx), std::move(interrupt_tx)});
    } catch (const ExecutorError& e) {
        failure = e;
    }
    if (failure) {
        // Nothing will ever talk to this child: end its whole group before reporting.
        (void)co_await child.kill();
        throw *failure;
    }
    co_return std::move(*spawned);
}

std::shared_ptr<ExecutorApprovalService> permission_service(std::optional<bool> yolo,
                                                            std::shared_ptr<ExecutorApprovalService> approvals) {
    // An unset flag counts as off, so only an explicit true drops the approval service.
    if (yolo.value_or(false)) return nullptr;
    return approvals;
}

asio::awaitable<SpawnedProcess> spawn(const AcpAgentHarness& harness, AcpRun run) {
    const auto ex = co_await asio::this_coro::executor;
    utils::process::Command cmd = utils::shell::get_shell_command(run.command_line);
    // Copied, not moved: the session still needs the folder for the "cwd" of session/new.
    cmd.cwd = run.current_dir;
    // Keeps the warnings of Node.js out of the agent's output.
    cmd.env.emplace_back("NODE_NO_WARNINGS", "1");
    if (const auto it = run.env.vars.find(std::string(kExecutionMarkerVar)); it != run.env.vars.end())
        cmd.env.emplace_back(it->first, it->second);
    log()->debug("Spawning ACP agent with command {}", run.command_line);
    // Stdin has to be piped, since `bootstrap_acp_connection` fails on a child without one.
    ProcessGroupChild child = spawn_process_group(ex, cmd, StdinMode::Piped);
    co_return co_await bootstrap_acp_connection(harness, std::move(run), std::move(child));
}

}  // namespace orvanta::executors::acp
