// The health check's answer time while a client reads an ended 24 MB conversation:
// its normalized-logs socket (a rebuild from the stored log), the one-piece answer
// (another rebuild, written out whole) and its raw-logs socket (the stored log
// parsed), served on the server's connection loops. Each iteration is one fresh
// ended turn read that way, with a health request every 10 ms meanwhile; the
// counters are the health answers' min / median / max milliseconds over all
// iterations. A rebuild that held a connection loop would show as a maximum of
// seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/execution_process_logs.hpp"
#include "executors/actions.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"
#include "utils/log_msg.hpp"

namespace {

namespace ex = orvanta::executors;
namespace models = orvanta::db::models;
using orvanta::utils::Uuid;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 6000;
constexpr std::size_t kTextBytes = 4000;

void BM_HealthBesideRebuild(benchmark::State& state) {
    orvanta::bench::BenchServer server({.task_title = "Long turn", .health_route = true});
    auto& pool = server.pool();
    const auto& chat = server.chat();
    const auto port = server.port();
    const ex::ExecutorAction agent(
        ex::CodingAgentInitialRequest{"ask", {ex::BaseCodingAgent::ClaudeCode, std::nullopt}}, nullptr);

    // What a long Claude Code turn leaves in the database: one stored line a message.
    std::string log;
    const std::string text(kTextBytes, 'w');
    for (std::size_t i = 0; i < kMessages; ++i) {
        const std::string line = R"({"type":"assistant","message":{"id":"m)" + std::to_string(i) +
                                 R"(","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":")" +
                                 text + R"("}]},"session_id":"s1"})" "\n";
        log += orvanta::utils::log_msg::LogMsg(orvanta::utils::log_msg::Stdout{line}).to_stored_line();
    }

    std::vector<double> ms;
    std::size_t failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh turn each time: an ended conversation once rebuilt may be kept.
        models::CreateExecutionProcess edata(chat.id, orvanta::utils::json::to_json(agent),
                                             models::ExecutionProcessRunReason::CodingAgent);
        auto turn = server.run(models::ExecutionProcess::create(pool, edata, Uuid::new_v4(), std::nullopt));
        server.run(models::ExecutionProcessLogs::append_log_line(pool, turn.id, log));
        server.run(models::ExecutionProcess::update_completion(pool, turn.id, models::ExecutionProcessStatus::Completed, 0));
        const std::string base = "/api/execution-processes/" + turn.id.to_string();
        state.ResumeTiming();

        std::atomic<bool> reading{true};
        auto reader = std::async(std::launch::async, [&] {
            orvanta::testing::WsClient normalized(port, base + "/normalized-logs/ws", 120);
            while (auto frame = normalized.next_text()) {
                if (*frame == R"({"finished":true})") break;
            }
            const auto whole = orvanta::testing::http_request(port, "GET", base + "/normalized-logs");
            orvanta::testing::WsClient raw(port, base + "/raw-logs/ws", 120);
            while (auto frame = raw.next_text()) {
                if (frame->find("\"finished\":true") != std::string::npos) break;
            }
            reading = false;
            return whole.status;
        });
        while (reading) {
            const auto before = Clock::now();
            if (orvanta::testing::http_request(port, "GET", "/api/health").status != 200) ++failed;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader.get() != 200) ++failed;
    }
    if (failed != 0 || ms.empty()) state.SkipWithError("a request was not answered 200");
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["health_requests"] = static_cast<double>(ms.size());
        state.counters["health_min_ms"] = ms.front();
        state.counters["health_median_ms"] = ms[ms.size() / 2];
        state.counters["health_max_ms"] = ms.back();
    }
}

BENCHMARK(BM_HealthBesideRebuild)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
