// Database figures for a large board: the task list with its flags, storing a
// long agent run's log, and opening an existing database at start-up.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "db/database_service.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/models/task.hpp"
#include "support/temp_env.hpp"

namespace {

using orvanta::db::DatabaseService;
using orvanta::db::sqlite::Connection;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;
namespace models = orvanta::db::models;

constexpr int kTasks = 10'000;
constexpr int kProcessesPerTask = 5;  // 50,000 processes
constexpr int kOtherTasks = 2'000;    // a second project, so that `chats` is not all one project's

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

/// One migrated database with a project of 10,000 tasks and 50,000 processes,
/// made once per run.
struct Board {
    orvanta::testing::TempDir dir;
    std::filesystem::path file = dir.path() / "db.sqlite";
    Uuid project = Uuid::new_v4();

    Board() {
        { DatabaseService::open(file); }
        auto c = Connection::open(file);
        c->execute_batch("BEGIN");
        const auto other = Uuid::new_v4();
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'big', '/repos/big')", project);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'other', '/repos/other')", other);
        const auto start = DateTime::now() - std::chrono::hours(24 * 30);
        static constexpr const char* kReasons[] = {"setupscript", "codingagent", "codingagent", "devserver",
                                                   "codingagent"};
        static constexpr const char* kStatuses[] = {"completed", "completed", "failed", "killed"};
        const std::string action = R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"go"},"next_action":null})";
        for (int i = 0; i < kTasks + kOtherTasks; ++i) {
            const auto task = Uuid::new_v4();
            const auto chat = Uuid::new_v4();
            const auto at = start + std::chrono::seconds(i * 60);
            const bool mine = i < kTasks;
            c->execute(
                "INSERT INTO tasks (id, project_id, title, description, status, created_at, updated_at) "
                "VALUES (?, ?, ?, 'a description of the work', 'inprogress', ?, ?)",
                task, mine ? project : other, "task " + std::to_string(i), at.to_sqlite(), at.to_sqlite());
            c->execute(
                "INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch, container_ref, created_at, "
                "updated_at) VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', 'main', ?, ?, ?, ?)",
                chat, task, "ov/" + std::to_string(i), "/wt/" + std::to_string(i), at, at);
            if (!mine) continue;
            for (int p = 0; p < kProcessesPerTask; ++p) {
                const auto when = at + std::chrono::seconds(p);
                // Finished runs of every kind; only the ten newest tasks have a run still going.
                const bool newest = i >= kTasks - 10;
                const char* status = newest && p == kProcessesPerTask - 1 ? "running" : kStatuses[(i + p) % 4];
                c->execute(
                    "INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status, started_at, "
                    "created_at, updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    Uuid::new_v4(), chat, std::string(kReasons[p]), action, std::string(status), when, when, when,
                    when);
            }
        }
        c->execute_batch("COMMIT");
        c->execute_batch("ANALYZE");
    }

    static Board& get() {
        static Board board;
        return board;
    }
};

void BM_TaskListWithFlags(benchmark::State& state) {
    auto& board = Board::get();
    auto db = DatabaseService::open(board.file);
    std::size_t rows = 0;
    for (auto _ : state) {
        auto list = run_sync(models::Task::find_by_project_id_with_chat_status(db.pool(), board.project));
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    if (rows != static_cast<std::size_t>(kTasks)) state.SkipWithError("wrong number of tasks listed");
    state.counters["tasks"] = static_cast<double>(rows);
}
BENCHMARK(BM_TaskListWithFlags)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StartupOnMigratedDatabase(benchmark::State& state) {
    auto& board = Board::get();
    for (auto _ : state) {
        // The database step of start-up: the plain service, then the hooked one.
        auto plain = DatabaseService::open(board.file);
        auto hooked = DatabaseService::open(board.file, [](Connection&) {});
        benchmark::DoNotOptimize(hooked);
    }
}
BENCHMARK(BM_StartupOnMigratedDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::string log_line(int i) {
    std::string text = "line " + std::to_string(i) + " ";
    // {"Stdout":"..."} plus the line feed comes to 200 bytes.
    text.resize(200 - 14, 'x');
    return "{\"Stdout\":\"" + text + "\"}\n";
}

/// A process row to hang a log on.
Uuid fresh_process(DatabaseService& db) {
    const auto task = Uuid::new_v4(), chat = Uuid::new_v4(), process = Uuid::new_v4();
    db.pool().run_blocking([&](Connection& c) {
        c.execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 'log')", task, Board::get().project);
        c.execute("INSERT INTO chats (id, task_id, executor_profile_id) VALUES (?, ?, '{\"executor\":\"AMP\"}')", chat,
                  task);
        c.execute("INSERT INTO execution_processes (id, chat_id, executor_action) VALUES (?, ?, '{}')", process, chat);
    });
    return process;
}

void check_stored(benchmark::State& state, DatabaseService& db, Uuid process, int lines) {
    const auto row = run_sync(models::ExecutionProcessLogs::find_by_execution_id(db.pool(), process));
    std::string expected;
    expected.reserve(static_cast<std::size_t>(lines) * 200);
    for (int i = 0; i < lines; ++i) expected += log_line(i);
    if (!row || row->logs != expected || row->byte_size != static_cast<std::int64_t>(expected.size())) {
        state.SkipWithError("stored log differs from the lines appended");
    }
}

/// 200,000 lines through the batching appender, pushed as fast as they come.
void BM_LogAppendBatched(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    auto db = DatabaseService::open(Board::get().file);
    boost::asio::thread_pool io(2);
    std::uint64_t writes = 0;
    Uuid process;
    for (auto _ : state) {
        state.PauseTiming();
        process = fresh_process(db);
        state.ResumeTiming();
        auto batcher = models::LogLineBatcher::start(db.pool(), process, io.get_executor());
        for (int i = 0; i < lines; ++i) batcher->push(log_line(i));
        boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
        writes = batcher->writes();
    }
    check_stored(state, db, process, lines);
    state.counters["writes"] = static_cast<double>(writes);
    io.join();
}
BENCHMARK(BM_LogAppendBatched)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(3);

/// As above, with every line first written to the log's spill segments on disk,
/// as a running process's log is.
void BM_LogAppendBatchedSpilled(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    auto db = DatabaseService::open(Board::get().file);
    boost::asio::thread_pool io(2);
    const auto spill_dir = Board::get().file.parent_path() / "log-spill";
    std::uint64_t writes = 0;
    Uuid process;
    for (auto _ : state) {
        state.PauseTiming();
        process = fresh_process(db);
        state.ResumeTiming();
        auto batcher = models::LogLineBatcher::start(db.pool(), process, io.get_executor(),
                                                     std::chrono::milliseconds(100),
                                                     std::make_unique<models::LogSpill>(spill_dir, process));
        for (int i = 0; i < lines; ++i) batcher->push(log_line(i));
        boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
        writes = batcher->writes();
    }
    check_stored(state, db, process, lines);
    state.counters["writes"] = static_cast<double>(writes);
    io.join();
}
BENCHMARK(BM_LogAppendBatchedSpilled)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(3);

/// The same lines arriving over two seconds, as from a running agent.
void BM_LogAppendBatchedPaced(benchmark::State& state) {
    const int lines = 200'000;
    auto db = DatabaseService::open(Board::get().file);
    boost::asio::thread_pool io(2);
    std::uint64_t writes = 0;
    Uuid process;
    for (auto _ : state) {
        state.PauseTiming();
        process = fresh_process(db);
        state.ResumeTiming();
        auto batcher = models::LogLineBatcher::start(db.pool(), process, io.get_executor());
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < lines; ++i) {
            batcher->push(log_line(i));
            if (i % 1000 == 999) std::this_thread::sleep_until(begin + std::chrono::milliseconds(i / 100));
        }
        boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
        writes = batcher->writes();
    }
    check_stored(state, db, process, lines);
    state.counters["writes"] = static_cast<double>(writes);
    io.join();
}
BENCHMARK(BM_LogAppendBatchedPaced)->Unit(benchmark::kMillisecond)->Iterations(2);

/// One statement per line, the stored form's own cost (quadratic in the log size).
void BM_LogAppendPerLine(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    auto db = DatabaseService::open(Board::get().file);
    Uuid process;
    for (auto _ : state) {
        state.PauseTiming();
        process = fresh_process(db);
        state.ResumeTiming();
        for (int i = 0; i < lines; ++i) {
            run_sync(models::ExecutionProcessLogs::append_log_line(db.pool(), process, log_line(i)));
        }
    }
    check_stored(state, db, process, lines);
}
BENCHMARK(BM_LogAppendPerLine)->Arg(2'000)->Arg(8'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
