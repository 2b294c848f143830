// A 50 MB Claude Code stream-JSON log through the whole server: a stand-in for Claude
// Code answers the control protocol and writes the log, the server reads it through
// the protocol peer, stores it, normalises it and sends the conversation to one client
// of the normalized-log WebSocket over a real listener on loopback. Timed from the
// client's first frame to its {"finished":true}, beside `jq -c .` on the same file in
// the same round (jq only parses and prints each line once). Reported per round, as
// min / median / max: both times, their ratio, and the frames the client took.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "claude_log_sample.hpp"
#include "db/models/execution_process.hpp"
#include "executors/actions.hpp"
#include "local_deployment/container.hpp"
#include "support/ws_client.hpp"

namespace {

namespace ex = orvanta::executors;
namespace models = orvanta::db::models;
using orvanta::bench::BenchServer;
using orvanta::bench::report_spread;
using orvanta::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTargetBytes = 50'000'000;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Watched {
    std::optional<Clock::time_point> first;
    Clock::time_point finished;
    std::size_t frames = 0;
    bool ended = false;
};

Watched watch(std::uint16_t port, const std::string& target, std::promise<void>& connected) {
    Watched w;
    WsClient ws(port, target, 120);
    connected.set_value();
    while (auto frame = ws.next_text()) {
        if (!w.first) w.first = Clock::now();
        if (*frame == R"({"finished":true})") {
            w.ended = true;
            break;
        }
        ++w.frames;
    }
    w.finished = Clock::now();
    return w;
}

void BM_ClaudeStreamBesideJq(benchmark::State& state) {
    if (std::system("command -v jq >/dev/null 2>&1") != 0) {
        state.SkipWithError("jq not found: install Debian's jq to compare the stream with `jq -c .`");
        return;
    }
    BenchServer server({.task_title = "Claude stream"});
    const auto log_path = server.root() / "claude.jsonl";
    {
        std::ofstream out(log_path, std::ios::binary | std::ios::trunc);
        out << orvanta::bench::make_sample_claude_log(kTargetBytes);
    }
    const double log_mb = static_cast<double>(std::filesystem::file_size(log_path)) / 1e6;
    // The stand-in writes the log once the client is connected.
    const auto go = server.root() / "go";
    const std::string agent =
        "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exec cat '" + log_path.string() + "'";
    ::setenv("BENCH_AGENT", agent.c_str(), 1);
    server.use_claude_stand_in();
    const auto& chat = server.chat();

    const std::string jq = "jq -c . '" + log_path.string() + "' > /dev/null";
    std::vector<double> server_s, jq_s, ratio, frames;
    bool all_ended = true;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto jq_start = Clock::now();
            orvanta::bench::sh(jq);
            jq_s.push_back(seconds_since(jq_start));

            std::filesystem::remove(go);
            ex::ExecutorAction action(
                ex::CodingAgentInitialRequest{"go", {ex::BaseCodingAgent::ClaudeCode, std::nullopt}}, nullptr);
            auto process = server.run(server.deployment().local_container().start_execution(
                chat, std::move(action), models::ExecutionProcessRunReason::CodingAgent));
            const std::string target =
                "/api/execution-processes/" + process.id.to_string() + "/normalized-logs/ws";
            std::promise<void> connected;
            auto watching = std::async(std::launch::async, [&] { return watch(server.port(), target, connected); });
            connected.get_future().wait();
            { std::ofstream(go.string()) << ""; }
            const Watched w = watching.get();
            all_ended = all_ended && w.ended && w.first;
            const double s = w.first ? std::chrono::duration<double>(w.finished - *w.first).count() : 0;
            server_s.push_back(s);
            ratio.push_back(s / jq_s.back());
            frames.push_back(static_cast<double>(w.frames));
            // The run's end is recorded before the next one starts.
            server.wait_until_ended(process.id);
        }
    }
    report_spread(state, "server_ms", [&] {
        std::vector<double> ms;
        for (double s : server_s) ms.push_back(1000 * s);
        return ms;
    }());
    report_spread(state, "jq_ms", [&] {
        std::vector<double> ms;
        for (double s : jq_s) ms.push_back(1000 * s);
        return ms;
    }());
    report_spread(state, "x_jq", ratio);
    report_spread(state, "frames", frames);
    state.counters["log_MB"] = log_mb;
    state.counters["all_finished"] = all_ended ? 1 : 0;
}

BENCHMARK(BM_ClaudeStreamBesideJq)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
