#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/agents/claude/executor.hpp"
#include "support.hpp"
#include "utils/json/writer.hpp"
#include "utils/port_file.hpp"

namespace orvanta::executors::claude {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Longer than any wait of a run that works, however busy the machine: the flood stops
// at once when asked.
constexpr std::chrono::milliseconds kFaultOnly = 60s;

const fs::path kFlood = fs::path(ORVANTA_TEST_DATA).parent_path() / "executors" / "data" / "claude" / "flood_claude.py";

// Answers every approval at once; the flooding agent asks for none, but with a
// service attached the start-up waits for the child's answers to its requests.
class ApproveAll final : public ExecutorApprovalService {
public:
    asio::awaitable<utils::approvals::ApprovalStatus> request_tool_approval(std::string, Json, std::string) override {
        co_return utils::approvals::ApprovalStatus::approved();
    }
};

struct StopOutcome {
    std::string raw;
    std::optional<ExitStatus> status;
    std::string fake_log;
};

// Starts a flooding agent, stops it once its raw log holds `stop_after` lines (at once
// for 0, possibly before the start-up is through) and reads the log to its end.
asio::awaitable<StopOutcome> flood_and_stop(ClaudeCode settings, fs::path dir, ExecutionEnv env, fs::path fake_log,
                                            long stop_after) {
    auto ex = co_await asio::this_coro::executor;
    SpawnedProcess spawned = co_await spawn(settings, dir, "flood", env);
    struct Reading {
        asio::posix::stream_descriptor pipe;
        std::mutex mu;
        std::string raw;
        long lines = 0;
        bool done = false;
    };
    auto reading = std::make_shared<Reading>(std::move(*spawned.group_child.take_stdout()));
    asio::co_spawn(
        ex,
        [reading]() -> asio::awaitable<void> {
            char buf[4096];
            for (;;) {
                boost::system::error_code ec;
                const std::size_t n = co_await reading->pipe.async_read_some(
                    asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                std::lock_guard lock(reading->mu);
                reading->raw.append(buf, n);
                reading->lines += std::count(buf, buf + n, '\n');
                if (ec) break;
            }
            std::lock_guard lock(reading->mu);
            reading->done = true;
        },
        asio::detached);
    auto seen = [&reading](long lines) {
        std::lock_guard lock(reading->mu);
        return reading->done || reading->lines >= lines;
    };
    // The flood writes until it is stopped, or up to its own count of records, and its
    // log ends when it does: only a fault reaches these limits.
    const auto writing_for = std::chrono::steady_clock::now() + kFaultOnly;
    while (!seen(stop_after) && std::chrono::steady_clock::now() < writing_for) {
        asio::steady_timer poll(ex, 1ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(spawned.interrupt_request->send(InterruptRequest{}));
    StopOutcome result;
    result.status = co_await spawned.group_child.wait_for(kFaultOnly);
    // The raw log ends when the peer and the start-up task have let go of it.
    const auto ending_for = std::chrono::steady_clock::now() + kFaultOnly;
    while (!seen(std::numeric_limits<long>::max()) && std::chrono::steady_clock::now() < ending_for) {
        asio::steady_timer poll(ex, 1ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    {
        std::lock_guard lock(reading->mu);
        result.raw = reading->raw;
    }
    result.fake_log = orvanta::testing::read_file(fake_log);
    co_return result;
}

// The records numbered 0 .. n-1 in order, then the result line reporting n: nothing
// lost, nothing doubled, nothing after the result.
std::string check_raw_log(const std::string& raw, long& records) {
    std::istringstream in(raw);
    long expected = 0;
    bool result_seen = false;
    for (std::string line; std::getline(in, line);) {
        if (result_seen) return "a line after the result: " + line;
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) return "not JSON: " + line.substr(0, 200);
        const std::string type = j.value("type", "");
        if (type == "system") continue;
        if (type == "result") {
            if (j.value("written", -1L) != expected)
                return "result reports " + std::to_string(j.value("written", -1L)) + " records, log has " +
                       std::to_string(expected);
            result_seen = true;
            records = expected;
            continue;
        }
        if (j.value("n", -1L) != expected) return "record " + std::to_string(expected) + " missing before " + line;
        ++expected;
    }
    return result_seen ? "" : "no result line after " + std::to_string(expected) + " records";
}

// Stops on a multi-threaded runtime, while the agent writes as fast as it can: every
// interrupt reaches the agent once and after the start-up messages, and the raw log
// holds every record the agent wrote.
TEST(ClaudeProtocolStress, EveryStopOfAFloodingAgentIsDeliveredAndNoLineIsLost) {
    testing::AgentEnv env;
    utils::port_file::write_port_file_sync(4321);
    ClaudeCode settings;
    settings.base_command_override = "/usr/bin/python3 " + shell_word(kFlood.string());
    settings.attach_approval_service(std::make_shared<ApproveAll>());
    const fs::path dir = env.root() / "worktree";
    fs::create_directories(dir);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

    constexpr int kStops = 100;
    constexpr int kAtOnce = 10;
    constexpr long kStopAfter[] = {0, 10, 100, 400};
    std::vector<std::string> failures;
    int flooded = 0;  // runs stopped while records were flowing
    for (int batch = 0; batch < kStops / kAtOnce; ++batch) {
        std::vector<std::future<StopOutcome>> runs;
        std::vector<fs::path> logs;
        for (int i = 0; i < kAtOnce; ++i) {
            const int n = batch * kAtOnce + i;
            const fs::path log = env.root() / ("fake-" + std::to_string(n) + ".log");
            ExecutionEnv exec_env;
            exec_env.insert("FAKE_CLAUDE_LOG", log.string());
            // Stops at once (maybe during the start-up) and ever deeper in the flood.
            const long stop_after = kStopAfter[n % 4];
            runs.push_back(
                asio::co_spawn(io, flood_and_stop(settings, dir, exec_env, log, stop_after), asio::use_future));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            const int n = batch * kAtOnce + i;
            // Each run bounds its own waits: only one that hangs outside them is given up.
            if (runs[i].wait_for(4 * kFaultOnly) != std::future_status::ready) {
                failures.push_back("run " + std::to_string(n) + " did not finish");
                continue;
            }
            const StopOutcome r = runs[i].get();
            if (!r.status || !r.status->success())
                failures.push_back("run " + std::to_string(n) + ": agent failed (exit " +
                                   std::to_string(r.status ? r.status->code.value_or(-1) : -2) + ", signal " +
                                   std::to_string(r.status ? r.status->signal.value_or(0) : 0) + "): " + r.fake_log);
            long records = 0;
            if (const std::string bad = check_raw_log(r.raw, records); !bad.empty())
                failures.push_back("run " + std::to_string(n) + ": " + bad);
            if (records >= 10) ++flooded;
        }
        if (!failures.empty()) break;
    }
    work.reset();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Otherwise the runs above prove nothing about a busy pipe.
    EXPECT_GE(flooded, kStops / 2);
    std::cout << flooded << " of " << kStops << " runs stopped in the flood\n";
}

}  // namespace
}  // namespace orvanta::executors::claude
