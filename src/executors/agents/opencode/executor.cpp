/*
 * Runs one OpenCode turn and leaves two detached tasks behind it. The bridge starts first because
 * the child learns its address through the environment; then the child is started, given its
 * prompt, and its output is split in two. One task appends the bridge's events to that output, and
 * the other reads a duplicate to its end to know when to stop the bridge.
 */
#include "executors/agents/opencode/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "executors/error.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "executors/agents/prompt_turn.hpp"
#include "utils/log.hpp"

namespace orvanta::executors::opencode {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::opencode::executor"); }

}  // namespace

asio::awaitable<void> forward_share_events(utils::broadcast::Receiver<ShareSyncReq> events, StdoutAppender appender) {
    for (;;) {
        auto got = co_await events.recv();
        if (auto* event = std::get_if<ShareSyncReq>(&got)) {
            std::string line(kShareLinePrefix);
            // The line is appended only after the event has been written out in full, so a failure
            // here leaves no partial line in the output.
            try {
                line += share_line_json(*event);
            } catch (const std::exception& e) {
                log()->debug("Skipping a share event that cannot be written: {}", e.what());
                continue;
            }
            appender.append_line(line);
        } else if (const auto* lag = std::get_if<utils::broadcast::Lagged>(&got)) {
            // The conversation misses these events, but the later ones still count.
            log()->warn("OpenCode share events fell behind; {} events were skipped", lag->skipped);
        } else {
            co_return;
        }
    }
}

asio::awaitable<void> watch_stdout_close(utils::msg_store::TextStream output, std::shared_ptr<Bridge> bridge,
                                         bool first_turn) {
    while (auto item = co_await output.next()) {
        // A read error ends the wait just as the end of the output does, so the bridge is shut
        // down either way.
        if (!item->ok()) break;
    }
    if (first_turn) log()->debug("Opencode process stdout closed");
    bridge->shutdown();
}

asio::awaitable<SpawnedProcess> spawn(Opencode settings, std::filesystem::path current_dir, std::string prompt,
                                      std::optional<std::string> session_id, ExecutionEnv exec_env) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Bridge> bridge;
    try {
        bridge = co_await Bridge::start();
    } catch (const std::system_error& e) {
        // Callers are promised ExecutorError, so the system error is translated and keeps its
        // code.
        throw ExecutorError::io(e.code());
    }
    const CommandBuilder builder = settings.build_command_builder();
    std::string line;
    if (session_id) {
        // A given session id is what makes this a follow-up; without one the agent opens a new
        // session.
        line = builder.build_follow_up({"--session", *session_id});
    } else {
        line = builder.build_initial();
    }
    std::string combined = settings.append_prompt.combine_prompt(prompt);

    std::vector<std::pair<std::string, std::string>> env{
        {"NODE_NO_WARNINGS", "1"}, {"OPENCODE_AUTO_SHARE", "1"}, {"OPENCODE_API", bridge->base_url()}};
    prompt_turn::add_execution_marker(env, exec_env);
    std::optional<ProcessGroupChild> child;
    try {
        child.emplace(co_await prompt_turn::start(std::move(line), std::move(current_dir), std::move(env)));
    } catch (...) {
        // The task that normally stops the bridge does not exist yet, so a failed start has to do
        // it here.
        bridge->shutdown();
        throw;
    }
    co_await prompt_turn::write_and_close_stdin(*child, std::move(combined));
    // Taken while `child` still owns the process; it is moved into the result at the end.
    TeeStdout tee = tee_stdout_with_appender(*child);

    auto events = bridge->subscribe();
    auto forward = forward_share_events(std::move(events), std::move(tee.appender));
    asio::co_spawn(ex, std::move(forward), asio::detached);
    // The task holds its own share of the bridge, which keeps it alive after this function has
    // returned.
    auto watch = watch_stdout_close(std::move(tee.duplicate), bridge, !session_id.has_value());
    asio::co_spawn(ex, std::move(watch), asio::detached);
    co_return SpawnedProcess{std::move(*child), std::nullopt, std::nullopt};
}

}  // namespace orvanta::executors::opencode
