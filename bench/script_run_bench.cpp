// How long a short script's run takes from its start to its row's "completed": the
// run's end is noticed when its child exits, so a 0.3 s script should read as little
// more than 0.3 s. Reported as min / median / max over a few runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/actions.hpp"
#include "local_deployment/local_deployment.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace {

namespace asio = boost::asio;
namespace models = orvanta::db::models;
using orvanta::utils::Uuid;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 8;
// Must match the "sleep 0.3" written out in one_run(): nothing ties the two together, and changing
// one alone shifts median_over_script_ms by the difference.
constexpr double kScriptSeconds = 0.3;

// Blocks until the shell ends and turns failure into an exception carrying its stderr. Steps
// joined with && stop at the first that fails.
void sh(const std::string& cmd, const std::filesystem::path& cwd) {
    orvanta::utils::process::Command c{"/bin/sh", {"-c", cmd}, cwd, {}};
    auto r = orvanta::utils::process::run_capture(c, std::chrono::seconds(60));
    if (!r.success()) throw std::runtime_error(cmd + ": " + r.stderr_bytes);
}

struct ScriptBoard {
    orvanta::testing::TestEnv env;
    asio::io_context io;
    // Without this guard, io.run() would return on each thread as soon as the context had no work,
    // and later run() calls would wait forever.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<orvanta::local_deployment::LocalDeployment> deployment;
    models::Chat chat;

    ScriptBoard() {
        // The environment is set before any thread starts, because setenv is not safe while other
        // threads read it.
        env.apply();
        ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
        ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
        const auto repo = env.root() / "repo";
        std::filesystem::create_directories(repo);
        sh("git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init", repo);
        // These threads must be running before the first run() below, which blocks on a future
        // that only they can complete.
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        orvanta::local_deployment::LocalDeploymentOptions options;
        options.defer_periodic_cleanup = true;
        deployment = run(orvanta::local_deployment::LocalDeployment::create(io.get_executor(), options));
        auto& pool = deployment->db().pool();
        models::CreateProject project;
        project.name = "bench";
        project.icon = "x";
        project.git_repo_path = repo.string();
        const auto made = run(models::Project::create(pool, std::move(project), Uuid::new_v4()));
        models::CreateTask task;
        task.project_id = made.id;
        task.title = "Time a script";
        const auto t = run(models::Task::create(pool, std::move(task), Uuid::new_v4()));
        models::CreateChat c;
        c.executor_profile_id = orvanta::utils::json::Json::parse(R"({"executor":"CLAUDE_CODE"})");
        c.base_branch = "main";
        const auto fresh = run(models::Chat::create(pool, std::move(c), t.id));
        run(deployment->local_container().create(fresh));
        // Read again because `fresh` was taken before the container was created and would lack
        // whatever that step wrote to the row.
        chat = *run(models::Chat::find_by_id(pool, fresh.id));
    }
    ~ScriptBoard() {
        // stop() makes io.run() return even with work pending. The joins must follow, as
        // destroying a joinable thread terminates the program.
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    // Runs a coroutine on the pool and waits for its result; an exception inside it is rethrown
    // here by get(). Call it from outside the pool, since it holds up the calling thread.
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io, std::move(op), asio::use_future).get();
    }

    /// Seconds from the start of one script run to its row reading "completed".
    double one_run() {
        orvanta::executors::ExecutorAction action(
            orvanta::executors::ScriptRequest{"sleep 0.3", orvanta::executors::ScriptRequestLanguage::Bash,
                                              orvanta::executors::ScriptContext::CleanupScript},
            nullptr);
        // Taken before start_action, so the cost of launching the run is part of the figure.
        const auto begin = Clock::now();
        const auto p = run(deployment->local_container().door().start_action(
            chat, std::move(action), models::ExecutionProcessRunReason::CleanupScript));
        for (;;) {
            const auto row = run(models::ExecutionProcess::find_by_id(deployment->db().pool(), p.id));
            // A row that is not found counts as still running, so it ends in the 30 s limit below.
            if (row && row->status != models::ExecutionProcessStatus::Running) {
                if (row->status != models::ExecutionProcessStatus::Completed)
                    throw std::runtime_error("the script's run did not complete");
                return std::chrono::duration<double>(Clock::now() - begin).count();
            }
            if (Clock::now() - begin > std::chrono::seconds(30)) throw std::runtime_error("the script never ended");
            // The poll interval bounds the precision: a run that ends just after a query is seen
            // about 2 ms plus one query later.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

void BM_ShortScriptStartToCompleted(benchmark::State& state) {
    static auto* board = new ScriptBoard();  // outlives the benchmarks' static destructors
    std::vector<double> took;
    for (auto _ : state) {
        // The counters after the loop read `took`, so they describe the last iteration's runs.
        took.clear();
        for (int i = 0; i < kRuns; ++i) {
            took.push_back(board->one_run());
            // The exit monitor lets go of the run after its row is written.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::sort(took.begin(), took.end());
        // With eight sorted values this is index 4, the fifth smallest, not a mean of the middle
        // two. Passing it by hand keeps the 100 ms pauses out of the reported time.
        state.SetIterationTime(took[took.size() / 2]);
    }
    state.counters["min_ms"] = took.front() * 1000;
    state.counters["median_ms"] = took[took.size() / 2] * 1000;
    state.counters["max_ms"] = took.back() * 1000;
    // For a median of 0.312 s this gives 12 ms.
    state.counters["median_over_script_ms"] = (took[took.size() / 2] - kScriptSeconds) * 1000;
}
// One iteration already holds kRuns runs.
BENCHMARK(BM_ShortScriptStartToCompleted)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
