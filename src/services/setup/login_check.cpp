/*
 * Finds out whether an agent program is signed in by running it. check_cli_login turns a
 * LoginStatus into the answer for the user, and check_login picks the probe: Codex is asked over
 * JSON-RPC through its app server, the others get a short prompt and are judged by their finish
 * signal or exit. Background tasks put their results into a shared Slot or line queue, which the
 * probe polls until a limit passes. Both probes work in a temporary folder that must outlive the
 * process started in it.
 */
#include "services/setup/login_check.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/json_line.hpp"
#include "executors/async_queue.hpp"
#include "executors/process_group.hpp"
#include "utils/json/reader.hpp"
#include "utils/path.hpp"
#include "utils/shell.hpp"
#include "utils/temp_dir.hpp"
#include "utils/text.hpp"

namespace orvanta::services::setup {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using executors::BaseCodingAgent;
using executors::ProcessGroupChild;
using Kind = LoginStatus::Kind;
using Lines = executors::AsyncQueue<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with lower-cased text, so the entries must be lower case themselves. They match inside
// words: "auth" also covers "Authentication" and "unauthorized".
constexpr std::array<std::string_view, 5> kSpawnKeywords = {"auth", "login", "credential", "token", "api key"};
// "not logged in" needs its own entry because it does not contain "login". The words "token" and
// "api key" count in a spawn error only.
constexpr std::array<std::string_view, 4> kStderrKeywords = {"auth", "login", "credential", "not logged in"};
// The pause between two looks at a slot or queue, so a result is noticed about 20 ms late at worst
// on an idle runtime.
constexpr std::chrono::milliseconds kPoll{20};

template <std::size_t N>
bool mentions(std::string_view text, const std::array<std::string_view, N>& words) {
    const auto l = utils::text::ascii_lower(text);
    for (auto w : words) {
        if (l.find(w) != std::string::npos) return true;
    }
    return false;
}

LoginStatus status(Kind kind, std::string message = {}) { return LoginStatus{kind, std::move(message)}; }

// The probe runs the agent in a folder of its own, which goes with its contents when
// the probe ends.
constexpr std::string_view kProbeFolderPrefix = "orvanta-login-check";

// Suspends the coroutine only; the thread stays free to run the background tasks being waited for.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Reads `pipe` line by line (line feed and a carriage return before it removed)
/// into `lines`, and closes `lines` at the end of the stream or a read error.
asio::awaitable<void> forward_lines(ProcessGroupChild::Pipe pipe, std::shared_ptr<Lines> lines) {
    std::string buf;
    for (;;) {
        // The buffer may grow to 1 MiB (1 << 20). A longer line ends the read with an error, which
        // is handled like the end of the stream.
        auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buf, 1 << 20), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Text after the last line feed still counts as a line, so a final message without a
            // line end is not lost.
            if (!buf.empty()) lines->push(std::move(buf));
            break;
        }
        // n counts the line feed too, and the buffer may already hold more than one line. With
        // "ab\r\ncd" n is 4: the line is "ab\r", "cd" stays for the next round, and the carriage
        // return is then removed.
        std::string line = buf.substr(0, n - 1);
        buf.erase(0, n);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push(std::move(line));
    }
    lines->close();
}

/// What a background task left for the probe to pick up.
template <class T>
struct Slot {
    // Guards the three fields below, which the task and the probe may touch from different
    // threads.
    std::mutex mu;
    // Kept apart from value and error because a task can finish with neither, as the finish signal
    // does when it yields no result.
    bool done = false;
    std::optional<T> value;
    std::optional<std::string> error;
};

bool is_done(const auto& slot) {
    std::lock_guard lock(slot->mu);
    return slot->done;
}

/// Waits until the slot is filled or `limit` passes; false on the limit.
asio::awaitable<bool> wait_slot(const auto& slot, std::chrono::milliseconds limit) {
    // The slot is looked at before the clock, so a result that is already there counts even with a
    // limit of zero.
    const auto until = Clock::now() + limit;
    while (!is_done(slot)) {
        if (Clock::now() >= until) co_return false;
        co_await sleep_for(kPoll);
    }
    co_return true;
}

}  // namespace

asio::awaitable<LoginStatus> run_prompt_probe(executors::CodingAgent agent, std::string probe_name,
                                              ProbeLimits limits) {
    // Declared before the process so that it is destroyed after it: locals go in reverse order,
    // and the folder is the process's working directory.
    std::optional<utils::PrivateTempDir> folder;
    try {
        folder.emplace(kProbeFolderPrefix);
    } catch (const std::exception& e) {
        co_return status(Kind::Error, std::string("Failed to create temp directory: ") + e.what());
    }
    auto ex = co_await asio::this_coro::executor;

    // The spawn runs as a task of its own so that its limit never cancels it; a
    // process it starts after the limit goes with its group when the slot is dropped.
    auto spawned = std::make_shared<Slot<executors::SpawnedProcess>>();
    // The task owns what it uses: a share of the slot, the agent and a copy of the path. The probe
    // can therefore return at its limit while the spawn is still running.
    auto spawn_task = [spawned, agent = std::move(agent), dir = folder->path()]() -> asio::awaitable<void> {
        std::optional<executors::SpawnedProcess> value;
        std::optional<std::string> error;
        try {
            executors::ExecutionEnv env;
            std::string prompt(kProbePrompt);
            fs::path cwd = dir;
            auto started = co_await agent.spawn(std::move(cwd), std::move(prompt), std::move(env));
            value.emplace(std::move(started));
        } catch (const std::exception& e) {
            // Stored rather than left to escape: detached drops an exception, and the probe would
            // then wait out its whole limit without learning the reason.
            error = e.what();
        }
        // The fields are filled and done is set under one lock, so a reader that sees done also
        // sees the result.
        std::lock_guard lock(spawned->mu);
        spawned->value = std::move(value);
        spawned->error = std::move(error);
        spawned->done = true;
    };
    // The lambda itself is handed over, not the result of calling it: co_spawn keeps it alive with
    // its captures, which the coroutine body uses after this function may have returned.
    asio::co_spawn(ex, std::move(spawn_task), asio::detached);
    if (!co_await wait_slot(spawned, limits.spawn)) co_return status(Kind::Error, probe_name + " timed out while spawning");

    std::optional<executors::SpawnedProcess> process;
    {
        // The lock lives in a block of its own that holds no co_await: a coroutine may resume on
        // another thread, and a mutex must be released by the thread that took it.
        std::lock_guard lock(spawned->mu);
        if (spawned->error) {
            // "Invalid API key" contains "api key" once lower-cased and gives NotLoggedIn; "No
            // such file or directory" matches no entry and gives Error.
            if (mentions(*spawned->error, kSpawnKeywords)) co_return status(Kind::NotLoggedIn);
            co_return status(Kind::Error, "Failed to spawn " + probe_name + ": " + *spawned->error);
        }
        // Moved out of the slot so that the probe owns the process and its end is tied to this
        // coroutine.
        process = std::move(spawned->value);
    }
    auto& child = process->group_child;

    // Standard error is read in the background from the start; a full pipe could otherwise block
    // the program. The lines wait here until a verdict needs them.
    auto stderr_lines = std::make_shared<Lines>(ex);
    if (auto err = child.take_stderr()) {
        asio::co_spawn(ex, forward_lines(std::move(*err), stderr_lines), asio::detached);
    } else {
        stderr_lines->close();
    }
    // Removes the lines it looks at and does not wait for more, so a second call would see only
    // newer ones. The paths below call it after kill().
    auto said_auth = [&] {
        while (auto line = stderr_lines->try_pop()) {
            if (mentions(*line, kStderrKeywords)) return true;
        }
        return false;
    };

    // An agent with a finish signal is judged by the end of its turn, not by its exit, since its
    // process may go on running afterwards.
    if (process->finish_signal) {
        auto finished = std::make_shared<Slot<executors::ExecutorExitResult>>();
        // The receiver moves into the task, so a receive still pending at the limit does not refer
        // to anything in the probe.
        auto receive = [finished, receiver = std::move(*process->finish_signal)]() mutable -> asio::awaitable<void> {
            auto value = co_await receiver.receive();
            std::lock_guard lock(finished->mu);
            finished->value = value;
            finished->done = true;
        };
        asio::co_spawn(ex, std::move(receive), asio::detached);
        const bool arrived = co_await wait_slot(finished, limits.exit_signal);
        // Stops the process whether or not the signal came, before any of the returns below.
        co_await child.kill();
        if (!arrived) {
            if (said_auth()) co_return status(Kind::NotLoggedIn);
            co_return status(Kind::Error, probe_name + " timed out waiting for prompt completion");
        }
        std::optional<executors::ExecutorExitResult> value;
        {
            std::lock_guard lock(finished->mu);
            value = finished->value;
        }
        // A signal that ended without a result is read as a missing sign-in, without looking at
        // standard error.
        if (!value) co_return status(Kind::NotLoggedIn);
        if (*value == executors::ExecutorExitResult::Success) co_return status(Kind::LoggedIn);
        // A failed turn is not proof of a missing sign-in unless the program says so.
        if (said_auth()) co_return status(Kind::NotLoggedIn);
        co_return status(Kind::Unknown, probe_name + " ended its turn with a failure");
    }

    // Without a finish signal the exit of the process decides.
    auto exited = co_await child.wait_for(limits.exit);
    if (!exited) {
        co_await child.kill();
        if (said_auth()) co_return status(Kind::NotLoggedIn);
        // Integer division drops the part second: a count of 1500 is shown as 1.
        co_return status(Kind::Unknown, probe_name + " was still running after " +
                                            std::to_string(limits.exit.count() / 1000) + " seconds");
    }
    if (exited->success()) co_return status(Kind::LoggedIn);
    // A failed exit alone gives this verdict; standard error is not consulted here.
    co_return status(Kind::NotLoggedIn);
}

// Asks the app server for its sign-in state instead of sending a prompt, so no model turn is
// needed. Failures before the question is sent return Error at once; after that the verdict comes
// from the reading loop.
asio::awaitable<LoginStatus> check_codex_login(ProbeLimits limits) {
    std::optional<utils::PrivateTempDir> folder;
    try {
        folder.emplace(kProbeFolderPrefix);
    } catch (const std::exception& e) {
        co_return status(Kind::Error, std::string("Failed to create temp directory: ") + e.what());
    }
    auto ex = co_await asio::this_coro::executor;
    // With -y npx does not stop to ask before it fetches the package. The version is the one in
    // the Codex row of cli_info; change both together.
    auto cmd = utils::shell::get_shell_command("npx -y @openai/codex@0.63.0 app-server");
    cmd.cwd = folder->path();
    std::optional<ProcessGroupChild> child;
    std::optional<std::string> spawn_error;
    try {
        child.emplace(executors::spawn_process_group(ex, cmd, executors::StdinMode::Piped));
    } catch (const std::exception& e) {
        spawn_error = e.what();
    }
    if (spawn_error) co_return status(Kind::Error, "Failed to spawn Codex: " + *spawn_error);

    auto out = child->take_stdout();
    if (!out) {
        co_await child->kill();
        co_return status(Kind::Error, "Failed to get Codex stdout");
    }
    // Standard input stays open until the probe ends: the app server may take its end for a goodbye.
    auto in = child->take_stdin();
    if (in) {
        // One JSON message per line. "initialized" has no id and so gets no reply; the question
        // has id 3, which the loop below looks for, so the two must change together. The three go
        // out in one write, without waiting for the answer to "initialize".
        const std::string messages =
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":"
            "\"dorv-login-check\",\"version\":\"1.0.0\"}}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"getAuthStatus\",\"params\":{\"include_token\":false,"
            "\"refresh_token\":false}}\n";
        // A failed write is left to show as a missing answer.
        co_await asio::async_write(*in, asio::buffer(messages), asio::as_tuple(asio::use_awaitable));
    }
    auto lines = std::make_shared<Lines>(ex);
    asio::co_spawn(ex, forward_lines(std::move(*out), lines), asio::detached);

    // The clock starts after the write, so the time for starting the process and sending the
    // messages is not counted.
    const auto until = Clock::now() + limits.codex_overall;
    std::optional<LoginStatus> verdict;
    while (!verdict) {
        auto line = lines->try_pop();
        if (!line) {
            // The reader may push a last line and close between the failed pop above and this
            // test. The second pop picks that line up; without it, an answer given just before the
            // exit would be reported as missing.
            if (lines->closed()) {
                // Closed and drained: the app server is gone.
                if (!(line = lines->try_pop())) {
                    verdict = status(Kind::Error, "Codex process exited before getAuthStatus response");
                    break;
                }
            } else if (Clock::now() >= until) {
                // Reached only with an empty queue, so an answer that has already arrived is still
                // read after the deadline.
                verdict = status(Kind::Error, "Codex check timed out without clear result");
                break;
            } else {
                co_await sleep_for(kPoll);
                continue;
            }
        }
        // A cheap text test, with and without the space, that passes over log lines and the reply
        // to id 1 before any parsing.
        if (line->find("\"id\":3") == std::string::npos && line->find("\"id\": 3") == std::string::npos) continue;
        utils::json::Json j;
        try {
            j = executors::parse_json_line(*line).value;
        } catch (const std::exception&) {
            // A line that is not JSON is skipped, and the wait for the real answer goes on.
            continue;
        }
        if (!j.is_object()) continue;
        if (j.contains("result")) {
            const auto& r = j["result"];
            // {"authMethod":null} or a result without the field means not signed in; a value that
            // is not null means signed in.
            const bool method = r.is_object() && r.contains("authMethod") && !r["authMethod"].is_null();
            verdict = status(method ? Kind::LoggedIn : Kind::NotLoggedIn);
        } else if (j.contains("error")) {
            verdict = status(Kind::Error, "getAuthStatus returned error");
        }
    }
    // Both breaks set a verdict first, so it is present here. Standard input has stayed open up to
    // this point.
    co_await child->kill();
    co_return *verdict;
}

// An agent other than Codex and Claude Code is probed as Gemini, so callers must sort out
// unsupported agents first, as check_cli_login does.
asio::awaitable<LoginStatus> check_login(BaseCodingAgent agent, ProbeLimits limits) {
    using utils::json::Json;
    if (agent == BaseCodingAgent::Codex) co_return co_await check_codex_login(limits);
    const bool claude = agent == BaseCodingAgent::ClaudeCode;
    std::string probe_name = "Gemini CLI";
    if (claude) probe_name = "Claude CLI";
    std::optional<executors::CodingAgent> settings;
    std::optional<std::string> error;
    try {
        // The settings are fixed texts, so no saved profile is read here. A text that no longer
        // fits the settings type throws and is reported as an Error status.
        if (claude) {
            auto j = Json::parse(R"({"append_prompt":null,"claude_code_router":false,"plan":null,"approvals":null,)"
                                 R"("model":null,"dangerously_skip_permissions":true})");
            settings.emplace(utils::json::from_json<executors::ClaudeCode>(j));
        } else {
            auto j = Json::parse(R"({"append_prompt":null,"model":"default","yolo":true})");
            settings.emplace(utils::json::from_json<executors::Gemini>(j));
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        co_return status(Kind::Error, "Failed to create " + probe_name + " config: " + *error);
    }
    co_return co_await run_prompt_probe(std::move(*settings), probe_name, limits);
}

asio::awaitable<CliLogin> check_cli_login(BaseCodingAgent agent, ProbeLimits limits) {
    CliLogin answer;
    std::string name;
    switch (agent) {
        case BaseCodingAgent::ClaudeCode: name = "Claude Code"; break;
        case BaseCodingAgent::Gemini: name = "Gemini"; break;
        case BaseCodingAgent::Codex: name = "Codex"; break;
        // Leaves before check_login, which would run the Gemini probe for such an agent.
        default: answer.error = "CLI not supported yet"; co_return answer;
    }
    const auto s = co_await check_login(agent, limits);
    // Either logged_in is set or an error text is given. An Error message is passed on as it
    // stands; the Unknown one gets the agent's name in front, as in "Gemini sign-in could not be
    // determined: Gemini CLI ended its turn with a failure".
    switch (s.kind) {
        case Kind::LoggedIn: answer.logged_in = true; break;
        case Kind::NotLoggedIn: answer.error = name + " authentication required"; break;
        case Kind::Error: answer.error = s.message; break;
        case Kind::Unknown: answer.error = name + " sign-in could not be determined: " + s.message; break;
    }
    co_return answer;
}

}  // namespace orvanta::services::setup
