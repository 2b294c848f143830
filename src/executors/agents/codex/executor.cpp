/*
 * Starts a Codex app server process and leads it through the opening calls of a session. The spawn
 * functions build the command, start the process group and hand its pipes to a separate launch
 * task, then return the child with the receiver of its exit result. That task sets up log writer,
 * client and peer, and runs the handshake up to the user's prompt. A failure on the way is written
 * to the log and then signalled as a failed exit, except when the pipe to Codex broke.
 */
#include "executors/agents/codex/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "executors/error.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/codex/records.hpp"
#include "executors/agents/codex/session.hpp"
#include "executors/process_group.hpp"
#include "executors/stdout_dup.hpp"
#include "utils/blocking.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors::codex {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

namespace {

auto log() { return utils::logger("executors::codex::executor"); }

constexpr std::string_view kAuthRequired = "Codex authentication required";

// Distinguishes a missing key (nullptr) from a key holding null (a pointer to a null value); the
// sign-in check below has to test both.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// What the launch task owns for the life of the session.
struct Launch {
    // The three pipes are moved on into the peer and the log writer, so a Launch can be used only
    // once.
    Pipe child_stdin;
    Pipe child_stdout;
    Pipe log_pipe;
    // One-shot: its single result ends the session for whoever holds the receiver in
    // SpawnedProcess.
    OneShotSender<ExecutorExitResult> exit;
    std::shared_ptr<ExecutorApprovalService> approvals;
    // True when the effective approval policy is Never; the client then approves every request it
    // can read.
    bool auto_approve = false;
    LaunchParams params;
};

// The same id goes into the message and to the peer, which needs it to pair the answer with this
// request. `co_await` keeps both locals alive until then.
asio::awaitable<Json> call(JsonRpcPeer& peer, std::string_view method, Json params) {
    const Json id = peer.next_request_id();
    const Json message = make_request(id, method, std::move(params));
    co_return co_await peer.request(id, message, method);
}

// Accepts only a string that parses as a UUID. Anything else, such as a missing key or null, is
// reported as a missing field for the given method.
std::string conversation_id_of(const Json& answer, std::string_view method) {
    const Json* id = member(answer, "conversationId");
    if (!id || !id->is_string() || !utils::Uuid::parse(id->get_ref<const std::string&>()))
        throw ExecutorError::io(std::make_error_code(std::errc::io_error),
                                fmt::format("failed to decode {} response: missing field `conversationId`", method));
    return id->get<std::string>();
}

// Takes Launch by value, so the coroutine owns pipes and parameters after spawn_inner has
// returned.
asio::awaitable<void> run_launch(Launch l) {
    // Shared because either side may have to report the end: the peer, or this task when the
    // launch fails.
    auto exit = std::make_shared<ExitSignalSender>(std::move(l.exit));
    auto log_writer = std::make_shared<claude::LogWriter>(std::move(l.log_pipe));
    auto client = std::make_shared<AppServerClient>(log_writer, std::move(l.approvals), l.auto_approve);
    auto peer = JsonRpcPeer::spawn(std::move(l.child_stdin), std::move(l.child_stdout), client, exit);
    // The peer needs the client to be created, so the client gets its peer only now. It has to
    // come before the launch, or queued feedback would find no peer.
    client->attach_peer(peer);

    // Filled in the handlers and written after them, because `co_await` is not allowed inside a
    // catch block.
    std::optional<ErrorRecord> failure;
    try {
        co_await launch_codex_app_server(*peer, *client, std::move(l.params));
    } catch (const ExecutorError& e) {
        // Recorded as a kind of its own, so the log tells a missing sign-in from other launch
        // errors.
        if (e.kind() == ExecutorError::Kind::AuthRequired) {
            failure = ErrorRecord{ErrorRecord::Kind::AuthRequired, std::string(kAuthRequired)};
        } else if (e.kind() == ExecutorError::Kind::Io && e.code() == std::errc::broken_pipe) {
            // Codex is gone; its reader reports the end of the turn.
            co_return;
        } else {
            log()->error("Codex spawn error: {}", e.what());
            failure = ErrorRecord{ErrorRecord::Kind::LaunchError, e.what()};
        }
    } catch (const std::exception& e) {
        log()->error("Codex spawn error: {}", e.what());
        failure = ErrorRecord{ErrorRecord::Kind::LaunchError, e.what()};
    }
    if (!failure) co_return;
    try {
        co_await log_writer->log_raw(failure->raw());
    } catch (const std::exception&) {
        // The log is gone as well; the failed end still reaches the user.
    }
    // Sent after the attempt to log, so the reason is written before the end is reported, and sent
    // even if logging failed.
    exit->send_exit_signal(ExecutorExitResult::Failure);
}

asio::awaitable<SpawnedProcess> spawn_inner(const Codex& settings, const std::filesystem::path& current_dir,
                                            const std::string& prompt, const std::string& command_line,
                                            const ExecutionEnv& env, std::optional<std::string> resume) {
    // The executor of the calling coroutine also runs the child's pipes and the launch task.
    const auto ex = co_await asio::this_coro::executor;
    std::string combined = settings.append_prompt.combine_prompt(prompt);
    log()->debug("Spawning Codex with command {} and prompt: {}", command_line,
                 utils::prompt::extract_visible_prompt(combined));

    utils::process::Command cmd = utils::shell::get_shell_command(command_line);
    cmd.cwd = current_dir;
    cmd.env.emplace_back("NODE_NO_WARNINGS", "1");
    cmd.env.emplace_back("NO_COLOR", "1");
    cmd.env.emplace_back("RUST_LOG", "error");
    // Applied after the three variables above are in place.
    env.apply_to(cmd);

    ProcessGroupChild child = spawn_process_group(ex, cmd, StdinMode::Piped);
    // Codex speaks the protocol over its stdin and stdout, so the session cannot work without
    // either pipe.
    std::optional<Pipe> child_stdout = child.take_stdout();
    if (!child_stdout)
        throw ExecutorError::io(std::make_error_code(std::errc::io_error), "Codex app server missing stdout");
    std::optional<Pipe> child_stdin = child.take_stdin();
    if (!child_stdin) throw ExecutorError::io(std::make_error_code(std::errc::io_error), "Codex app server missing stdin");
    // The child's real stdout now belongs to the peer; this separate pipe is where the LogWriter
    // puts the lines meant for the execution's log.
    Pipe log_pipe = create_stdout_pipe_writer(child);

    auto [exit_tx, exit_rx] = one_shot<ExecutorExitResult>(ex);
    // `combined` is moved away here, after its last use in the debug message.
    LaunchParams params{settings.build_new_conversation_params(current_dir), std::move(resume), std::move(combined)};
    // Automatic approval follows the effective policy, not the raw setting: a sandbox of
    // DangerFullAccess with no policy chosen yields Never, and so true here.
    Launch launch{std::move(*child_stdin),
                  std::move(*child_stdout),
                  std::move(log_pipe),
                  std::move(exit_tx),
                  settings.approvals_service.service,
                  settings.effective_approval_policy() == AskForApproval::Never,
                  std::move(params)};
    // Runs beside the caller, which gets the process without waiting for the handshake. The
    // handler logs only what escapes run_launch; launch errors are dealt with inside it.
    asio::co_spawn(ex, run_launch(std::move(launch)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log()->error("Codex launch task failed: {}", ex.what());
        }
    });
    co_return SpawnedProcess{std::move(child), std::move(exit_rx), std::nullopt};
}

}  // namespace

// The order of calls is fixed: initialize, the initialized notice, sign-in check, new or resumed
// conversation, listener, prompt. Each call waits for its answer, and the first failure throws and
// skips the rest.
asio::awaitable<void> launch_codex_app_server(JsonRpcPeer& peer, AppServerClient& client, LaunchParams params) {
    Json client_info = Json::object();
    client_info["name"] = "orvanta-codex-executor";
    client_info["title"] = nullptr;
    client_info["version"] = "0.0.109";
    Json init = Json::object();
    init["clientInfo"] = std::move(client_info);
    (void)co_await call(peer, "initialize", std::move(init));
    const Json initialized = make_notification("initialized");
    co_await peer.send(initialized);

    // Only the sign-in method is needed; the token itself is never asked for, so it
    // cannot reach the log.
    Json auth_params = Json::object();
    auth_params["includeToken"] = false;
    auth_params["refreshToken"] = false;
    const Json auth = co_await call(peer, "getAuthStatus", std::move(auth_params));
    const Json* method = member(auth, "authMethod");
    const Json* requires_auth = member(auth, "requiresOpenaiAuth");
    const bool no_method = !method || method->is_null();
    // Sign-in counts as required unless Codex says an explicit false; a missing, null or
    // non-boolean value means true. With no method and false, the launch goes on, as it does with
    // any non-null method.
    const bool needs_auth = !(requires_auth && requires_auth->is_boolean() && !requires_auth->get<bool>());
    if (no_method && needs_auth) throw ExecutorError::auth_required(std::string(kAuthRequired));

    std::string conversation_id;
    if (!params.resume_session_id) {
        Json conversation = params.conversation_params;
        const Json answer = co_await call(peer, "newConversation", std::move(conversation));
        conversation_id = conversation_id_of(answer, "newConversation");
    } else {
        std::filesystem::path forked;
        std::optional<std::string> fork_error;
        const std::string session_id = *params.resume_session_id;
        try {
            // Forking works on files, so it runs through spawn_blocking instead of holding up the
            // executor. The lambda has its own copy of the id.
            auto fork = [session_id] { return SessionHandler::fork_rollout_file(session_id); };
            forked = co_await utils::spawn_blocking(std::move(fork));
        } catch (const SessionError& e) {
            fork_error = e.what();
        }
        // A session that cannot be forked is reported as an unsupported follow-up, with the fork's
        // own message, and no resume call is made.
        if (fork_error) throw ExecutorError::follow_up_not_supported(*fork_error);
        Json resume = Json::object();
        // The conversation is found by the forked file's path alone; id and history are sent as
        // null.
        resume["path"] = forked.string();
        resume["conversationId"] = nullptr;
        resume["history"] = nullptr;
        resume["overrides"] = params.conversation_params;
        const Json answer = co_await call(peer, "resumeConversation", std::move(resume));
        log()->debug("resuming session using rollout file {}, response {}", forked.string(),
                     utils::json::to_compact(answer));
        // Taken from the answer, not from `resume_session_id`; all later calls must use this id.
        conversation_id = conversation_id_of(answer, "resumeConversation");
    }
    // Set before the prompt is sent, so that a denial reason from the coming turn has a
    // conversation to go to.
    client.set_conversation_id(conversation_id);

    Json listener = Json::object();
    // The listener is added before the prompt, so it is in place when the turn starts to produce
    // events.
    listener["conversationId"] = conversation_id;
    listener["experimentalRawEvents"] = false;
    (void)co_await call(peer, "addConversationListener", std::move(listener));
    Json message = user_message_params(conversation_id, params.prompt);
    (void)co_await call(peer, "sendUserMessage", std::move(message));
}

// The settings are taken by value, because the coroutine may run after the caller's object is
// gone.
asio::awaitable<SpawnedProcess> spawn(Codex settings, std::filesystem::path current_dir, std::string prompt,
                                      ExecutionEnv env) {
    const std::string line = settings.build_command_builder().build_initial();
    co_return co_await spawn_inner(settings, current_dir, prompt, line, env, std::nullopt);
}

asio::awaitable<SpawnedProcess> spawn_follow_up(Codex settings, std::filesystem::path current_dir, std::string prompt,
                                                std::string session_id, ExecutionEnv env) {
    // No extra arguments: the session to continue is not named on the command line but passed to
    // the resumeConversation call.
    const std::string line = settings.build_command_builder().build_follow_up({});
    co_return co_await spawn_inner(settings, current_dir, prompt, line, env, std::move(session_id));
}

}  // namespace orvanta::executors::codex
