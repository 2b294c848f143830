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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/actions.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/http/router.hpp"
#include "server/routes/execution_processes.hpp"
#include "server/routes/health.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"
#include "utils/log_msg.hpp"
#include "utils/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace ex = orvanta::executors;
namespace models = orvanta::db::models;
using orvanta::utils::Uuid;
using Json = orvanta::utils::json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 6000;
constexpr std::size_t kTextBytes = 4000;

void BM_HealthBesideRebuild(benchmark::State& state) {
    orvanta::testing::TestEnv env;
    env.apply();
    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);

    // A repository with one commit, and a worktree for the chat: what a rebuild looks for.
    const auto repo = env.root() / "repo";
    std::filesystem::create_directories(repo);
    const std::string init = "cd '" + repo.string() +
                             "' && git init -q -b main && echo base > README.md && git add README.md && "
                             "git -c user.name=bench -c user.email=bench@localhost commit -q -m init";
    if (std::system(init.c_str()) != 0) {
        state.SkipWithError("cannot make a git repository");
        return;
    }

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
    router->route("GET", "/api/health", orvanta::server::routes::health_check);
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
    tdata.title = "Long turn";
    auto task = run(models::Task::create(pool, tdata, Uuid::new_v4()));
    models::CreateChat cdata(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
    auto created = run(models::Chat::create(pool, cdata, task.id));
    run(deployment->container().create(created));
    const auto chat = *run(models::Chat::find_by_id(pool, created.id));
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
        auto turn = run(models::ExecutionProcess::create(pool, edata, Uuid::new_v4(), std::nullopt));
        run(models::ExecutionProcessLogs::append_log_line(pool, turn.id, log));
        run(models::ExecutionProcess::update_completion(pool, turn.id, models::ExecutionProcessStatus::Completed, 0));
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

    deployment.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

BENCHMARK(BM_HealthBesideRebuild)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
