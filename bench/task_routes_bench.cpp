// The project board's list on a project of 10,000 tasks and 50,000 processes, as
// a browser waits for it: GET /api/tasks?project_id=... over HTTP on loopback, back
// to back, after a pause longer than the database pool's give-back and right after
// a change (when the kept answer is read again), beside the
// first snapshot of the task-list WebSocket, which carries the same list. The
// route through the router alone, the statement alone and the answer's writing
// alone show where the time goes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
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
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"
#include "utils/runtime.hpp"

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
    std::shared_ptr<orvanta::server::http::Router> router = std::make_shared<orvanta::server::http::Router>();
    std::uint16_t port = 0;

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
        orvanta::server::routes::mount_task_routes(*router, orvanta::server::routes::make_route_context(deployment));
        // Connections on the server's own connection loops, as the server runs them.
        orvanta::server::http::ListenerOptions listener;
        listener.connection_executor = [] { return orvanta::utils::runtime::connection_loops().next(); };
        port = orvanta::testing::serve_on_loopback(io.get_executor(), router, std::move(listener));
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

    std::string list_target() const { return "/api/tasks?project_id=" + project.to_string(); }

    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io, std::move(op), asio::use_future).get();
    }

    static RouteBoard& get() {
        static RouteBoard* board = new RouteBoard();  // outlives the benchmarks' static destructors
        return *board;
    }
};

/// One GET over a fresh connection, read to its end into `raw`, a buffer kept from
/// request to request: the client here shares the server's process and heap, and a
/// client that grew a fresh buffer for each answer would pay, after the server's
/// give-back of free memory, for faulting in pages a browser's own process holds.
/// The answer's status.
int timed_get(std::uint16_t port, const std::string& target, std::string& raw) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (raw.size() < (16u << 20)) raw.assign(16u << 20, '\0');
    std::size_t at = 0;
    for (;;) {
        if (at == raw.size()) raw.resize(raw.size() * 2);
        const ssize_t n = ::recv(fd, raw.data() + at, raw.size() - at, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (at < 12 || std::string_view(raw.data(), 9) != "HTTP/1.1 ") return 0;
    return std::atoi(raw.data() + 9);
}

/// One timed GET: its time is the iteration's and goes into `ms`; gives the status.
int timed_round(benchmark::State& state, std::uint16_t port, const std::string& target, std::string& raw,
                std::vector<double>& ms) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = timed_get(port, target, raw);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    benchmark::DoNotOptimize(raw);
    return status;
}

/// Min, median and max of the timed requests, in milliseconds, as counters.
void spread(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    state.counters["max_ms"] = ms.back();
}

// One GET over a fresh connection, read to its end: what the browser waits for.
void BM_TaskListRoute(benchmark::State& state) {
    auto& board = RouteBoard::get();
    int status = 0;
    std::vector<double> ms;
    std::string raw;
    const auto target = board.list_target();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        status = timed_get(board.port, target, raw);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(raw);
    }
    if (status != 200) state.SkipWithError("the route did not answer 200");
    spread(state, std::move(ms));
}
BENCHMARK(BM_TaskListRoute)->Name("BM_TaskListRoute/back_to_back")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The first GET after the board was left alone past the pool's give-back of its
// caches (a user coming back to the tab): only that request is timed.
void BM_TaskListRouteAfterIdle(benchmark::State& state) {
    auto& board = RouteBoard::get();
    auto& pool = board.deployment->db().pool();
    int status = 0;
    std::size_t idle_rounds = 0;
    std::vector<double> ms;
    std::string raw;
    const auto target = board.list_target();
    for (auto _ : state) {
        const auto before = pool.give_backs();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (pool.give_backs() != before) ++idle_rounds;
        status = timed_round(state, board.port, target, raw, ms);
    }
    if (status != 200) state.SkipWithError("the route did not answer 200");
    state.counters["pool_gave_back"] = static_cast<double>(idle_rounds);
    spread(state, std::move(ms));
}
BENCHMARK(BM_TaskListRouteAfterIdle)
    ->Name("BM_TaskListRoute/after_1.5s_idle")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->Repetitions(1)
    ->UseManualTime();

// The first GET after a change of one task committed (a card moved, a run ended):
// the kept answer is gone and the list is read again. Only the GET is timed.
void BM_TaskListRouteAfterChange(benchmark::State& state) {
    auto& board = RouteBoard::get();
    auto& pool = board.deployment->db().pool();
    const auto some = board.run(models::Task::find_by_project_id_with_chat_status(pool, board.project)).front().task;
    int status = 0;
    int round = 0;
    std::vector<double> ms;
    std::string raw;
    const auto target = board.list_target();
    for (auto _ : state) {
        models::UpdateTask change;
        change.title = "moved " + std::to_string(++round);
        board.run(models::Task::update(pool, some.id, board.project, std::move(change)));
        status = timed_round(state, board.port, target, raw, ms);
    }
    if (status != 200) state.SkipWithError("the route did not answer 200");
    spread(state, std::move(ms));
}
BENCHMARK(BM_TaskListRouteAfterChange)
    ->Name("BM_TaskListRoute/after_a_change")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseManualTime();

// The project's task-list WebSocket, from the upgrade request to its first frame
// (the snapshot of the same 10,000 tasks) read whole: back to back, and right after
// a change (when the kept snapshot is read again), as the list route is.
void BM_TaskListSnapshotWs(benchmark::State& state) {
    auto& board = RouteBoard::get();
    auto& pool = board.deployment->db().pool();
    const bool after_change = state.range(0) != 0;
    const auto some = board.run(models::Task::find_by_project_id_with_chat_status(pool, board.project)).front().task;
    const std::string target = "/api/tasks/stream/ws?project_id=" + board.project.to_string();
    std::size_t bytes = 0;
    int round = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        if (after_change) {
            models::UpdateTask change;
            change.title = "renamed " + std::to_string(++round);
            board.run(models::Task::update(pool, some.id, board.project, std::move(change)));
        }
        const auto t0 = std::chrono::steady_clock::now();
        orvanta::testing::WsClient ws(board.port, target, 30);
        auto frame = ws.next_text();
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000);
        if (!frame) {
            state.SkipWithError("no snapshot frame");
            break;
        }
        bytes = frame->size();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    spread(state, std::move(ms));
}
BENCHMARK(BM_TaskListSnapshotWs)->Name("BM_TaskListSnapshotWs/back_to_back")->Arg(0)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)->UseManualTime();
BENCHMARK(BM_TaskListSnapshotWs)->Name("BM_TaskListSnapshotWs/after_a_change")->Arg(1)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)->UseManualTime();

// The route through the router, without the connection and the write.
void BM_TaskListDispatch(benchmark::State& state) {
    auto& board = RouteBoard::get();
    std::size_t bytes = 0;
    unsigned status = 0;
    for (auto _ : state) {
        orvanta::server::http::Request request;
        request.method = "GET";
        request.path = "/api/tasks";
        request.query = "project_id=" + board.project.to_string();
        request.target = request.path + "?" + request.query;
        auto response = board.run(board.router->dispatch(request));
        status = response.status;
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    if (status != 200) state.SkipWithError("the route did not answer 200");
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TaskListDispatch)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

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
