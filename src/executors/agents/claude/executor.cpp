#include "executors/agents/claude/executor.hpp"

#include <mutex>

#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "executors/error.hpp"
#include "executors/line_transport.hpp"
#include "executors/agents/claude/client.hpp"
#include "executors/agents/claude/log_writer.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/agents/claude/protocol.hpp"
#include "executors/logs/stderr_processor.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/process_group.hpp"
#include "executors/stdout_dup.hpp"
#include "utils/blocking.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/port_file.hpp"
#include "utils/prompt.hpp"
#include "utils/runtime.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::executors::claude {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

namespace {

auto log() { return utils::logger("executors::claude::executor"); }

constexpr std::string_view kApiKeyVar = "ANTHROPIC_API_KEY";

bool set(const std::optional<bool>& v) { return v.value_or(false); }

std::string mcp_entry_name() { return "orvanta-" + utils::text::short_uuid(utils::Uuid::new_v4()); }

// What the start-up task needs, moved into it.
struct Startup {
    Pipe child_stdin;
    Pipe child_stdout;
    Pipe log_pipe;
    std::shared_ptr<ExecutorApprovalService> approvals;
    std::optional<Json> hooks;
    PermissionMode mode;
    std::string prompt;
    OneShotReceiver<InterruptRequest> interrupt;
    /// What to say instead of "no answer" when Claude Code may refuse the run, and
    /// whether it printed that refusal, told once its standard error has ended.
    std::optional<std::string> silence_means;
    std::optional<OneShotReceiver<bool>> refusal_printed;
};

constexpr std::string_view kNoAnswer = "no answer from Claude Code";

// Claude Code refuses to bypass its permission checks as root unless IS_SANDBOX is set,
// and ends before it answers anything: its own line on standard error says so, and the
// conversation should say what to do about it. Only a run that may be refused so is
// watched for that line.
constexpr std::string_view kRootRefusal = "cannot be used with root/sudo privileges";

std::optional<std::string> root_refusal_hint(const std::string& command_line, const utils::process::Command& cmd) {
    if (::geteuid() != 0) return std::nullopt;
    const bool bypass = command_line.find("--permission-mode=bypassPermissions") != std::string::npos ||
                        command_line.find("--dangerously-skip-permissions") != std::string::npos;
    if (!bypass) return std::nullopt;
    for (const auto& [name, value] : cmd.env)
        if (name == "IS_SANDBOX") return std::nullopt;
    if (utils::env::get("IS_SANDBOX")) return std::nullopt;
    return std::string(
        "Claude Code ended without an answer: it refuses to run with its permission checks bypassed as root "
        "(see its error above). Set IS_SANDBOX=1 in the server's environment if it runs in a sandbox or container, "
        "or run the server as a normal user");
}

// How long the answer to `initialize` waits, once Claude Code went silent, for its
// standard error to end and tell whether it printed its refusal.
constexpr std::chrono::seconds kRefusalWait{10};

// Copies the child's standard error on to the capture line by line, and tells at its
// end whether the refusal passed (`told` dropped unsent when the copy itself fails).
asio::awaitable<void> relay_stderr(std::shared_ptr<PipeLineTransport> lines, OneShotSender<bool> told) {
    bool printed = false;
    for (;;) {
        auto line = co_await lines->read_line();
        if (!line) break;
        printed = printed || line->find(kRootRefusal) != std::string::npos;
        // A capture that has gone reads nothing more; the child is still drained.
        (void)co_await lines->write_line(std::move(*line));
    }
    co_await lines->close();
    (void)told.send(printed);
}

// Puts a fresh pipe into the child's standard-error slot and relays the child's own
// standard error through it, watching for the refusal. Nothing (the slot untouched)
// when the child has no standard error or no pipe can be made.
std::optional<OneShotReceiver<bool>> watch_for_root_refusal(ProcessGroupChild& child) {
    if (!child.stderr_slot()) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    utils::UniqueFd read_end(fds[0]);
    utils::UniqueFd write_end(fds[1]);
    const auto& ex = child.get_executor();
    Pipe reader(ex);
    Pipe writer(ex);
    boost::system::error_code ec;
    reader.assign(read_end.get(), ec);
    if (ec) return std::nullopt;
    read_end.release();
    writer.assign(write_end.get(), ec);
    if (ec) return std::nullopt;
    write_end.release();
    Pipe source = std::move(*child.take_stderr());
    child.stderr_slot().emplace(std::move(reader));
    auto lines = std::make_shared<PipeLineTransport>(std::move(writer), std::move(source));
    auto [tx, rx] = one_shot<bool>(ex);
    asio::co_spawn(ex, relay_stderr(std::move(lines), std::move(tx)), asio::detached);
    return std::move(rx);
}

// Whether Claude Code printed its refusal, once its standard error ended; false when
// it did not end within `kRefusalWait`.
asio::awaitable<bool> refusal_was_printed(OneShotReceiver<bool>& printed) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, kRefusalWait);
    auto told = printed.receive();
    auto waiting = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(told) || std::move(waiting));
    if (first.index() != 0) co_return false;
    co_return std::get<0>(first).value_or(false);
}

// The answer to one of the system's own requests, as an error text when it is not a success.
std::optional<std::string> refusal(const std::optional<ControlResponseType>& answer) {
    if (!answer) return std::string(kNoAnswer);
    if (const auto* e = std::get_if<ControlError>(&*answer)) return e->error.value_or("request refused");
    return std::nullopt;
}

asio::awaitable<void> log_error_line(LogWriter& writer, std::string line) {
    try {
        co_await writer.log_raw(line);
    } catch (const std::exception&) {
        // The raw log is gone as well; nothing more can be reported there.
    }
}

// Runs `op`; its failure as the error's display text.
template <class Op>
asio::awaitable<std::optional<std::string>> attempt(Op& op) {
    try {
        co_await op();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

asio::awaitable<void> run_startup(Startup s) {
    auto log_writer = std::make_shared<LogWriter>(std::move(s.log_pipe));
    auto client = std::make_shared<ClaudeAgentClient>(log_writer, s.approvals, s.mode == PermissionMode::Plan);
    auto peer = ProtocolPeer::spawn(std::move(s.child_stdin), std::move(s.child_stdout), client, log_writer,
                                    std::move(s.interrupt));
    // However the start-up ends, an interrupt may follow it, never precede it.
    struct AllowInterrupts {
        ProtocolPeer& peer;
        ~AllowInterrupts() { peer.allow_interrupts(); }
    } allow_interrupts{*peer};

    // A run that is to be restricted (hooks, or a mode other than bypass) must not go on
    // before Claude Code has accepted the restriction: its command line starts it in
    // bypass mode.
    const bool restricted = s.hooks.has_value() || s.mode != PermissionMode::BypassPermissions;
    // A run that Claude Code is known to refuse waits for the answer to `initialize` on
    // every path, so that its silence is told as what to do about it.
    const bool await_init = restricted || s.silence_means.has_value();

    // GCC 12 mishandles class temporaries in co_await expressions: every argument
    // below is a named local.
    std::optional<std::string> refused;
    const SDKControlRequestType init = InitializeRequest{s.hooks};
    auto send_init = [&]() -> asio::awaitable<void> {
        SDKControlRequestType request = init;
        if (!await_init) {
            co_await peer->send_control_request(std::move(request));
            co_return;
        }
        const auto answer = co_await peer->request(std::move(request), kControlAnswerTimeout);
        refused = refusal(answer);
        // An unrestricted run waited only to tell a refusal to run at all; any other
        // answer lets it go on, as it would have without waiting.
        if (!restricted && refused != kNoAnswer) refused.reset();
    };
    auto failed = co_await attempt(send_init);
    // The refusal is told only when Claude Code printed it: a program that is missing,
    // or that ends for another reason, is silent too.
    bool refusal_printed = false;
    if (!failed && refused && *refused == kNoAnswer && s.silence_means && s.refusal_printed) {
        refusal_printed = co_await refusal_was_printed(*s.refusal_printed);
    }
    if (failed || refused) {
        std::string why;
        if (failed) {
            why = *failed;
        } else if (refusal_printed) {
            why = *s.silence_means;
        } else {
            why = *refused;
        }
        log()->error("Failed to initialize control protocol: {}", why);
        std::string line = "Error: Failed to initialize - " + why;
        co_await log_error_line(*log_writer, std::move(line));
        if (refused) co_await peer->close_input();
        co_return;
    }

    const std::string mode_name(to_string(s.mode));
    const SDKControlRequestType set_mode = SetPermissionModeRequest{s.mode};
    auto send_mode = [&]() -> asio::awaitable<void> {
        SDKControlRequestType request = set_mode;
        if (!restricted) {
            co_await peer->send_control_request(std::move(request));
            co_return;
        }
        const auto answer = co_await peer->request(std::move(request), kControlAnswerTimeout);
        refused = refusal(answer);
    };
    failed = co_await attempt(send_mode);
    if (failed && !restricted) {
        log()->warn("Failed to set permission mode to {}: {}", mode_name, *failed);
    } else if (failed || refused) {
        // Running on would leave the agent unrestricted: end the turn instead.
        std::string why;
        if (failed) {
            why = *failed;
        } else {
            why = *refused;
        }
        log()->error("Failed to set permission mode to {}: {}", mode_name, why);
        std::string line = fmt::format("Error: Failed to set permission mode to {} - {}", mode_name, why);
        co_await log_error_line(*log_writer, std::move(line));
        co_await peer->close_input();
        co_return;
    }

    auto send_prompt = [&]() -> asio::awaitable<void> { co_await peer->send_user_message(s.prompt); };
    failed = co_await attempt(send_prompt);
    if (failed) {
        log()->error("Failed to send prompt: {}", *failed);
        std::string line = "Error: Failed to send prompt - " + *failed;
        co_await log_error_line(*log_writer, std::move(line));
    }
}

}  // namespace

PermissionMode permission_mode(const ClaudeCode& settings) {
    // Not acceptEdits: Claude Code then runs edits and simple redirecting commands
    // without asking, whatever the hooks answer. In the default mode every tool use
    // that the hooks forward reaches the approval service.
    if (set(settings.plan)) return PermissionMode::Plan;
    if (set(settings.approvals)) return PermissionMode::Default;
    if (set(settings.dangerously_skip_permissions)) return PermissionMode::BypassPermissions;
    if (settings.approvals_service.service) return PermissionMode::Default;
    return PermissionMode::BypassPermissions;
}

std::optional<Json> get_hooks(const ClaudeCode& settings) {
    if (set(settings.plan)) return plan_hooks();
    if (set(settings.approvals) || (!set(settings.dangerously_skip_permissions) && settings.approvals_service.service))
        return approvals_hooks();
    return std::nullopt;
}

asio::awaitable<std::uint16_t> BackendPortCell::get() {
    auto read = [this] {
        // Concurrent first uses wait here for the one read.
        std::lock_guard lock(mu_);
        if (!port_) port_ = utils::port_file::read_port_file_sync("orvanta");
        return *port_;
    };
    co_return co_await utils::spawn_blocking(std::move(read));
}

BackendPortCell& backend_port_cell() {
    static BackendPortCell cell;
    return cell;
}

asio::awaitable<std::uint16_t> backend_port() { co_return co_await backend_port_cell().get(); }

asio::awaitable<void> inject_mcp_config(ClaudeCode& settings) {
    co_await inject_mcp_config(settings, backend_port_cell());
}

asio::awaitable<void> inject_mcp_config(ClaudeCode& settings, BackendPortCell& cell) {
    if (!settings.injected_mcp_config.empty()) co_return;
    const std::uint16_t port = co_await cell.get();
    Json entry = Json::object();
    entry["type"] = "http";
    entry["url"] = fmt::format("http://127.0.0.1:{}/mcp", port);
    entry["headers"] = Json::object();
    settings.injected_mcp_config = McpServerMap{{mcp_entry_name(), std::move(entry)}};
}

asio::awaitable<SpawnedProcess> spawn(ClaudeCode settings, std::filesystem::path current_dir, std::string prompt,
                                      ExecutionEnv env) {
    ClaudeCode& copy = settings;
    try {
        co_await inject_mcp_config(copy);
    } catch (const std::system_error& e) {
        throw ExecutorError::spawn_error(e.code());
    }
    const std::string line = copy.build_command_builder().build_initial();
    co_return co_await spawn_internal(copy, current_dir, prompt, line, env);
}

asio::awaitable<SpawnedProcess> spawn_follow_up(ClaudeCode settings, std::filesystem::path current_dir,
                                                std::string prompt, std::string session_id, ExecutionEnv env) {
    ClaudeCode& copy = settings;
    try {
        co_await inject_mcp_config(copy);
    } catch (const std::system_error& e) {
        throw ExecutorError::spawn_error(e.code());
    }
    // The session id comes from the agent's own output: the builder quotes it as one word.
    const std::string line =
        copy.build_command_builder().build_follow_up({"--fork-session", "--resume", std::move(session_id)});
    co_return co_await spawn_internal(copy, current_dir, prompt, line, env);
}

asio::awaitable<SpawnedProcess> spawn_internal(const ClaudeCode& settings, const std::filesystem::path& current_dir,
                                               const std::string& prompt, const std::string& command_line,
                                               const ExecutionEnv& env) {
    const auto ex = co_await asio::this_coro::executor;
    std::string combined = settings.append_prompt.combine_prompt(prompt);
    log()->debug("Spawning Claude Code with command {} and prompt: {}", command_line,
                 utils::prompt::extract_visible_prompt(combined));

    const bool drop_api_key = set(settings.disable_api_key);
    // Unset inside the script too, so a value that the shell's start-up file sets is gone as well.
    std::string script = command_line;
    if (drop_api_key) script = "unset " + std::string(kApiKeyVar) + "; " + command_line;
    utils::process::Command cmd = utils::shell::get_shell_command(script);
    cmd.cwd = current_dir;
    env.apply_to(cmd);
    if (drop_api_key) {
        std::erase_if(cmd.env, [](const auto& kv) { return kv.first == kApiKeyVar; });
        log()->info("ANTHROPIC_API_KEY removed from environment");
    }

    ProcessGroupChild child = spawn_process_group(ex, cmd, StdinMode::Piped);
    std::optional<Pipe> child_stdout = child.take_stdout();
    if (!child_stdout)
        throw ExecutorError::io(std::make_error_code(std::errc::broken_pipe), "Claude Code missing stdout");
    std::optional<Pipe> child_stdin = child.take_stdin();
    if (!child_stdin) throw ExecutorError::io(std::make_error_code(std::errc::broken_pipe), "Claude Code missing stdin");
    Pipe log_pipe = create_stdout_pipe_writer(child);
    std::optional<std::string> hint = root_refusal_hint(command_line, cmd);
    std::optional<OneShotReceiver<bool>> refusal_printed;
    if (hint) refusal_printed = watch_for_root_refusal(child);

    auto [interrupt_tx, interrupt_rx] = one_shot<InterruptRequest>(ex);
    Startup startup{std::move(*child_stdin),
                    std::move(*child_stdout),
                    std::move(log_pipe),
                    settings.approvals_service.service,
                    get_hooks(settings),
                    permission_mode(settings),
                    std::move(combined),
                    std::move(interrupt_rx),
                    std::move(hint),
                    std::move(refusal_printed)};
    // Its own strand: a wait for the refusal races a deadline.
    asio::co_spawn(asio::make_strand(ex), run_startup(std::move(startup)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log()->error("Claude Code start-up task failed: {}", ex.what());
        }
    });
    co_return SpawnedProcess{std::move(child), std::nullopt, std::move(interrupt_tx)};
}

void normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, logs::Pacing pacing) {
    logs::EntryIndexProvider provider = logs::EntryIndexProvider::start_from(*store);
    auto turns = store->take_output_in_turns();
    ClaudeLogProcessor::process_logs(ex, store, std::move(turns.stdout_stream),
                                     utils::text::from_utf8_lossy(worktree.native()), provider,
                                     ClaudeLogMode::ClaudeCode, pacing);
    logs::normalize_stderr_logs(ex, std::move(store), std::move(turns.stderr_stream), std::move(provider),
                                std::move(pacing));
}

void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) {
    normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

}  // namespace orvanta::executors::claude
