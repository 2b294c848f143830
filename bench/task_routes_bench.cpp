// Server time of the project board's list, GET /api/tasks?project_id=..., on a
// project of 10,000 tasks and 50,000 processes: the whole route (query reading,
// the list statement, JSON and envelope) through the router, beside the
// statement alone, so that the route's own share shows.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/database_service.hpp"
#include "db/models/task.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/error.hpp"
#include "services/model_json/task.hpp"
#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"
#include "server/routes/tasks.hpp"
#include "support/temp_env.hpp"

namespace {

using orvanta::db::sqlite::Connection;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;
namespace asio = boost::asio;
namespace models = orvanta::db::models;

constexpr int kTasks = 10'000;
constexpr int kProcessesPerTask = 5;  // 50,000 processes

/// A deployment over a database holding one project of 10,000 tasks, each with a
/// chat and five processes, and the task routes mounted on a router. Made once.
struct RouteBoard {
    orvanta::testing::TestEnv env;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    Uuid project = Uuid::new_v4();
    std::shared_ptr<orvanta::local_deployment::LocalDeployment> deployment;
    orvanta::server::http::Router router;

    RouteBoard() {
        env.apply();
        ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
        const auto file = env.root() / "db.sqlite";
        { orvanta::db::DatabaseService::open(file); }
        seed(file);
        thread = std::thread([this] { io.run(); });
        orvanta::local_deployment::LocalDeploymentOptions options;
        options.config_path = env.root() / "config.json";
        options.database_path = file;
        // The board is a month old: the periodic clean-up would archive it.
        options.defer_periodic_cleanup = true;
        deployment = asio::co_spawn(io, orvanta::local_deployment::LocalDeployment::create(io.get_executor(), options),
                                    asio::use_future)
                         .get();
        orvanta::server::routes::mount_task_routes(router, orvanta::server::routes::make_route_context(deployment));
    }
    ~RouteBoard() {
        guard.reset();
        io.stop();
        thread.join();
    }

    void seed(const std::filesystem::path& file) {
        auto c = Connection::open(file);
        c->execute_batch("BEGIN");
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'big', '/repos/big')", project);
        const auto start = DateTime::now() - std::chrono::hours(24 * 30);
        static constexpr const char* kReasons[] = {"setupscript", "codingagent", "codingagent", "devserver",
                                                   "codingagent"};
        static constexpr const char* kStatuses[] = {"completed", "completed", "failed", "killed"};
        const std::string action = R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"go"},"next_action":null})";
        for (int i = 0; i < kTasks; ++i) {
            const auto task = Uuid::new_v4();
            const auto chat = Uuid::new_v4();
            const auto at = start + std::chrono::seconds(i * 60);
            c->execute(
                "INSERT INTO tasks (id, project_id, title, description, status, created_at, updated_at) "
                "VALUES (?, ?, ?, 'a description of the work', 'inprogress', ?, ?)",
                task, project, "task " + std::to_string(i), at.to_sqlite(), at.to_sqlite());
            c->execute(
                "INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch, container_ref, created_at, "
                "updated_at) VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', 'main', ?, ?, ?, ?)",
                chat, task, "ov/" + std::to_string(i), "/wt/" + std::to_string(i), at, at);
            for (int p = 0; p < kProcessesPerTask; ++p) {
                const auto when = at + std::chrono::seconds(p);
                const char* status = kStatuses[(i + p) % 4];
                c->execute(
                    "INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status, started_at, "
                    "created_at, updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    Uuid::new_v4(), chat, std::string(kReasons[p]), action, std::string(status), when, when, when,
                    when);
            }
        }
        c->execute_batch("COMMIT");
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io, std::move(op), asio::use_future).get();
    }

    static RouteBoard& get() {
        static RouteBoard* board = new RouteBoard();  // outlives the benchmarks' static destructors
        return *board;
    }
};

void BM_TaskListRoute(benchmark::State& state) {
    auto& board = RouteBoard::get();
    std::size_t bytes = 0;
    unsigned status = 0;
    for (auto _ : state) {
        orvanta::server::http::Request request;
        request.method = "GET";
        request.path = "/api/tasks";
        request.query = "project_id=" + board.project.to_string();
        request.target = request.path + "?" + request.query;
        auto response = board.run(board.router.dispatch(request));
        status = response.status;
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    if (status != 200) state.SkipWithError("the route did not answer 200");
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TaskListRoute)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_TaskListStatementOnTheRoutesPool(benchmark::State& state) {
    auto& board = RouteBoard::get();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto list = board.run(models::Task::find_by_project_id_with_chat_status(board.deployment->db().pool(),
                                                                                board.project));
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    if (rows != static_cast<std::size_t>(kTasks)) state.SkipWithError("wrong number of tasks listed");
}
BENCHMARK(BM_TaskListStatementOnTheRoutesPool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The route's own share alone: the answer written from the listed records.
void BM_TaskListAnswerWriting(benchmark::State& state) {
    auto& board = RouteBoard::get();
    const auto list =
        board.run(models::Task::find_by_project_id_with_chat_status(board.deployment->db().pool(), board.project));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = orvanta::server::json_ok_text(list);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TaskListAnswerWriting)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
