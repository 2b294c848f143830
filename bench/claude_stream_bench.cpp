// A 50 MB Claude Code stream-JSON log through the whole server: a stand-in for Claude
// Code answers the control protocol and writes the log, the server reads it through
// the protocol peer, stores it, normalises it and sends the conversation to one client
// of the normalized-log WebSocket over a real listener on loopback. Timed from the
// client's first frame to its {"finished":true}, beside `jq -c .` on the same file in
// the same round (jq only parses and prints each line once). Reported per round, as
// min / median / max: both times, their ratio, and the frames the client took.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "claude_log_sample.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/profile.hpp"
#include "local_deployment/container.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/routes/execution_processes.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"
#include "utils/memory.hpp"
#include "utils/port_file.hpp"
#include "utils/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace models = orvanta::db::models;
namespace ex = orvanta::executors;
using orvanta::testing::WsClient;
using orvanta::utils::Uuid;
using Json = orvanta::utils::json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTargetBytes = 50'000'000;
constexpr int kRounds = 5;

// Answers every control request until the prompt comes, waits for the go file, then
// writes the log as Claude Code would, and ends.
constexpr const char* kStandIn = R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
while [ ! -e "$BENCH_GO" ]; do sleep 0.01; done
exec cat "$BENCH_LOG"
)SH";

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
    if (v.empty()) return;
    const Spread s = spread(v);
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_max"] = s.max;
}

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
    orvanta::utils::memory::limit_heaps();
    orvanta::testing::TestEnv env;
    env.apply();
    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
    ::setenv("IS_SANDBOX", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.com", 1);
    const auto repo = env.root() / "repo";
    std::filesystem::create_directories(repo);
    sh("cd '" + repo.string() + "' && git init -q -b main && echo x > f && git add f && git commit -q -m init");

    const auto log_path = env.root() / "claude.jsonl";
    {
        std::ofstream out(log_path, std::ios::binary | std::ios::trunc);
        out << orvanta::bench::make_sample_claude_log(kTargetBytes);
    }
    const double log_mb = static_cast<double>(std::filesystem::file_size(log_path)) / 1e6;
    const auto stand_in = env.root() / "claude-stand-in";
    {
        std::ofstream out(stand_in);
        out << kStandIn;
    }
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    const auto go = env.root() / "go";
    ::setenv("BENCH_GO", go.c_str(), 1);
    ::setenv("BENCH_LOG", log_path.c_str(), 1);
    std::filesystem::create_directories(env.data_dir());
    {
        std::ofstream out(env.data_dir() / "profiles.json");
        out << R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"base_command_override":")" << stand_in.string()
            << R"("}}}}})";
    }
    ex::ExecutorConfigs::reload();
    orvanta::utils::port_file::write_port_file_sync(1);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    auto run = [&io](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };

    orvanta::local_deployment::LocalDeploymentOptions options;
    options.config_path = env.root() / "config.json";
    options.database_path = env.root() / "db.sqlite";
    options.defer_periodic_cleanup = true;
    auto deployment = run(orvanta::local_deployment::LocalDeployment::create(io.get_executor(), options));
    auto router = std::make_shared<orvanta::server::http::Router>();
    orvanta::server::routes::mount_execution_process_routes(*router, deployment);
    orvanta::server::http::ListenerOptions listener;
    listener.connection_executor = [] { return orvanta::utils::runtime::connection_loops().next(); };
    const std::uint16_t port = orvanta::testing::serve_on_loopback(io.get_executor(), router, std::move(listener));

    auto& pool = deployment->db().pool();
    models::CreateProject pdata;
    pdata.name = "bench";
    pdata.icon = "x";
    pdata.git_repo_path = repo.string();
    auto project = run(models::Project::create(pool, pdata, Uuid::new_v4()));
    models::CreateTask tdata;
    tdata.project_id = project.id;
    tdata.title = "Claude stream";
    auto task = run(models::Task::create(pool, tdata, Uuid::new_v4()));
    models::CreateChat cdata(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
    auto chat = run(models::Chat::create(pool, cdata, task.id));
    run(deployment->local_container().create(chat));
    chat = *run(models::Chat::find_by_id(pool, chat.id));

    const std::string jq = "jq -c . '" + log_path.string() + "' > /dev/null";
    std::vector<double> server_s, jq_s, ratio, frames;
    bool all_ended = true;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto jq_start = Clock::now();
            sh(jq);
            jq_s.push_back(seconds_since(jq_start));

            std::filesystem::remove(go);
            ex::ExecutorAction action(
                ex::CodingAgentInitialRequest{"go", {ex::BaseCodingAgent::ClaudeCode, std::nullopt}}, nullptr);
            auto process = run(deployment->local_container().start_execution(
                chat, std::move(action), models::ExecutionProcessRunReason::CodingAgent));
            const std::string target =
                "/api/execution-processes/" + process.id.to_string() + "/normalized-logs/ws";
            std::promise<void> connected;
            auto watching = std::async(std::launch::async, [&] { return watch(port, target, connected); });
            connected.get_future().wait();
            { std::ofstream(go.string()) << ""; }
            const Watched w = watching.get();
            all_ended = all_ended && w.ended && w.first;
            const double s = w.first ? std::chrono::duration<double>(w.finished - *w.first).count() : 0;
            server_s.push_back(s);
            ratio.push_back(s / jq_s.back());
            frames.push_back(static_cast<double>(w.frames));
            // The run's end is recorded before the next one starts.
            for (;;) {
                auto row = run(models::ExecutionProcess::find_by_id(pool, process.id));
                if (row && row->status != models::ExecutionProcessStatus::Running) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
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

    deployment.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove(env.data_dir() / "profiles.json");
    ex::ExecutorConfigs::reload();
}

BENCHMARK(BM_ClaudeStreamBesideJq)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
