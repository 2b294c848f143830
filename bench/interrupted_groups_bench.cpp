// How long ending a group that a crashed server left behind takes beyond the graces
// its stop steps give: a group deaf to SIGINT and SIGTERM ends only with SIGKILL,
// and the call returns once it is gone, not when the kill's deadline passes.

#include <benchmark/benchmark.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/process_group.hpp"
#include "utils/shell.hpp"

namespace {

namespace asio = boost::asio;
using orvanta::executors::InterruptedExecution;
using orvanta::executors::ProcessGroupChild;

constexpr auto kGrace = std::chrono::milliseconds(300);
constexpr auto kKillWait = std::chrono::milliseconds(2000);

asio::awaitable<double> end_one_deaf_group() {
    auto cmd = orvanta::utils::shell::get_shell_command(
        "trap '' INT TERM; sh -c \"trap '' INT TERM; while :; do sleep 0.05; done\" & echo up; wait");
    cmd.env.emplace_back(std::string(orvanta::executors::kExecutionMarkerVar), "bench-deaf");
    auto ex = co_await asio::this_coro::executor;
    ProcessGroupChild child = orvanta::executors::spawn_process_group(ex, cmd, orvanta::executors::StdinMode::Null);
    std::string out;
    char buf[128];
    while (out.find("up\n") == std::string::npos) {
        const auto n = co_await child.stdout_slot()->async_read_some(asio::buffer(buf), asio::use_awaitable);
        out.append(buf, n);
    }
    std::vector<InterruptedExecution> interrupted(1);
    interrupted[0].execution_id = "bench-deaf";
    const std::vector<ProcessGroupChild::StopStep> steps{{SIGINT, kGrace}, {SIGTERM, kGrace}};
    const auto begin = std::chrono::steady_clock::now();
    (void)co_await orvanta::executors::end_interrupted_groups(interrupted, steps, kKillWait);
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_EndDeafInterruptedGroup(benchmark::State& state) {
    double past_graces = 0;
    for (auto _ : state) {
        asio::io_context ctx;
        auto took = asio::co_spawn(ctx, end_one_deaf_group(), asio::use_future);
        ctx.run();
        const double seconds = took.get();
        state.SetIterationTime(seconds);
        past_graces = seconds - 2 * std::chrono::duration<double>(kGrace).count();
    }
    // What the escalation adds to the two graces: the kill and the look that it ended.
    state.counters["past_graces_ms"] = past_graces * 1000;
}
BENCHMARK(BM_EndDeafInterruptedGroup)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace
