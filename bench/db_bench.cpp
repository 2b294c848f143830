// Database figures for a large board: the task list with its flags and storing
// a long agent run's log. Start-up as a whole is measured by startup_bench.

#include <benchmark/benchmark.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "db/database_service.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/models/task.hpp"
#include "support/board.hpp"
#include "support/task_list_reference.hpp"
#include "support/temp_env.hpp"

namespace {

using orvanta::db::DatabaseService;
using orvanta::db::sqlite::Connection;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;
namespace models = orvanta::db::models;

constexpr int kTasks = 10'000;

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

/// One migrated database with a project of 10,000 tasks and 50,000 processes,
/// made once per run. No ANALYZE: the product never runs it, so the planner
/// works without statistics here too.
struct Board {
    orvanta::testing::TempDir dir;
    std::filesystem::path file = dir.path() / "db.sqlite";
    Uuid project;

    Board() {
        { DatabaseService::open(file); }
        auto c = Connection::open(file);
        project = orvanta::bench::fill_board(*c);
    }

    static Board& get() {
        static Board board;
        return board;
    }
};

/// The board's task list on pools with a given memory map and page cache
/// (arguments: map MiB, cache KiB; -1 keeps the connection default), for the
/// memory trade the settings make; the product runs with 0 and 8192.
void BM_TaskListWithFlags(benchmark::State& state) {
    auto& board = Board::get();
    orvanta::db::sqlite::OpenOptions options;
    if (state.range(0) >= 0) options.mmap_bytes = state.range(0) * 1024 * 1024;
    if (state.range(1) >= 0) options.page_cache_kib = state.range(1);
    auto pool = orvanta::db::DbPool::open(board.file, options);
    std::size_t rows = 0;
    for (auto _ : state) {
        auto list = run_sync(models::Task::find_by_project_id_with_chat_status(*pool, board.project));
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    if (rows != static_cast<std::size_t>(kTasks)) state.SkipWithError("wrong number of tasks listed");
    state.counters["tasks"] = static_cast<double>(rows);
}
// The statement runs on a pool thread: the main thread's CPU time says nothing.
BENCHMARK(BM_TaskListWithFlags)
    ->ArgNames({"mmap_mib", "cache_kib"})
    ->Args({-1, -1})
    ->Args({0, 2048})
    ->Args({0, 8192})
    ->Args({256, 8192})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

/// The same list through the statement that walks every task's chats and
/// processes, the reference for the figure above.
void BM_TaskListReference(benchmark::State& state) {
    auto& board = Board::get();
    auto db = DatabaseService::open(board.file);
    const std::string sql =
        orvanta::testing::reference::list_statement(false, "WHERE t.project_id = ? AND t.archived_at IS NULL");
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = db.pool().run_blocking([&](Connection& c) {
            std::size_t n = 0;
            auto stmt = c.prepare(sql);
            stmt.bind_all(board.project);
            while (stmt.step()) {
                auto e = models::TaskWithChatStatusRow::from_row(stmt.row()).into_record();
                benchmark::DoNotOptimize(e);
                ++n;
            }
            return n;
        });
    }
    if (rows != static_cast<std::size_t>(kTasks)) state.SkipWithError("wrong number of tasks listed");
}
BENCHMARK(BM_TaskListReference)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/// The list through the statement that joins each task's activity row by its
/// key, read into records as the board read it, on the pool the product opens.
void BM_TaskListJoinedActivity(benchmark::State& state) {
    auto& board = Board::get();
    auto db = DatabaseService::open(board.file);
    const std::string sql =
        orvanta::testing::reference::joined_list_statement("WHERE t.project_id = ? AND t.archived_at IS NULL");
    std::size_t rows = 0;
    for (auto _ : state) {
        auto list = run_sync(db.pool().run([&](Connection& c) {
            std::vector<models::TaskWithChatStatus> out;
            auto stmt = c.prepare(sql);
            stmt.bind_all(board.project);
            while (stmt.step()) {
                const auto row = stmt.row();
                auto& e = out.emplace_back();
                e.task = models::Task::from_row(row);
                e.has_in_progress_chat = row.get<std::int64_t>(12) != 0;
                e.last_chat_failed = row.get<std::int64_t>(13) != 0;
                e.is_started = row.get<std::int64_t>(14) != 0;
                e.branch = row.get<std::optional<std::string>>(15);
                e.base_branch = row.get<std::optional<std::string>>(16).value_or("");
            }
            return out;
        }));
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    if (rows != static_cast<std::size_t>(kTasks)) state.SkipWithError("wrong number of tasks listed");
}
BENCHMARK(BM_TaskListJoinedActivity)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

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
BENCHMARK(BM_LogAppendBatched)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
BENCHMARK(BM_LogAppendBatchedPaced)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

/// 400,000 lines at 20,000 a second (200 bytes each, spilled as a running process's
/// are) while another connection holds the write lock for 8 s from the 2nd second:
/// the lines lost, the seconds from the lock's release until what waited then is stored
/// and until the last line is (the lines go on coming for 10 s after the release), and
/// from the last line pushed to its storing.
void BM_LogAppendAcrossAHeldLock(benchmark::State& state) {
    constexpr int kLines = 400'000;
    constexpr int kPerSecond = 20'000;
    auto db = DatabaseService::open(Board::get().file);
    boost::asio::thread_pool io(2);
    const auto spill_dir = Board::get().file.parent_path() / "log-spill";
    double lost = 0;
    double after_release = 0;
    double after_last = 0;
    double to_backlog = 0;
    Uuid process;
    for (auto _ : state) {
        state.PauseTiming();
        process = fresh_process(db);
        state.ResumeTiming();
        auto batcher = models::LogLineBatcher::start(db.pool(), process, io.get_executor(),
                                                     std::chrono::milliseconds(100),
                                                     std::make_unique<models::LogSpill>(spill_dir, process));
        std::unique_ptr<Connection> holder;
        std::chrono::steady_clock::time_point released{};
        std::uint64_t backlog = 0;
        std::optional<double> backlog_stored;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            batcher->push(log_line(i));
            if (i % 1000 != 999) continue;
            if (backlog > 0 && !backlog_stored && batcher->stored_bytes() >= backlog) {
                backlog_stored = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
            }
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(static_cast<long>(i) * 1000 / kPerSecond));
            const auto at = std::chrono::steady_clock::now() - begin;
            if (!holder && released == std::chrono::steady_clock::time_point{} && at >= std::chrono::seconds(2)) {
                holder = Connection::open(Board::get().file);
                holder->execute_batch("BEGIN IMMEDIATE");
            } else if (holder && at >= std::chrono::seconds(10)) {
                holder->execute_batch("ROLLBACK");
                holder.reset();
                released = std::chrono::steady_clock::now();
                backlog = static_cast<std::uint64_t>(i + 1) * 200;
            }
        }
        const auto pushed = std::chrono::steady_clock::now();
        if (holder) {
            holder->execute_batch("ROLLBACK");
            holder.reset();
            released = std::chrono::steady_clock::now();
        }
        const auto all = static_cast<std::uint64_t>(kLines) * 200;
        while (batcher->stored_bytes() < all && batcher->lost_lines() == 0 && !batcher->done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        after_release = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        after_last = std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed).count();
        to_backlog = backlog_stored.value_or(after_release);
        boost::asio::co_spawn(io, batcher->finish(), boost::asio::use_future).get();
        lost = static_cast<double>(batcher->lost_lines());
    }
    check_stored(state, db, process, kLines);
    state.counters["lost_lines"] = lost;
    state.counters["s_release_to_stored"] = after_release;
    state.counters["s_release_to_backlog_stored"] = to_backlog;
    state.counters["s_last_push_to_stored"] = after_last;
    io.join();
}
BENCHMARK(BM_LogAppendAcrossAHeldLock)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
BENCHMARK(BM_LogAppendPerLine)->Arg(2'000)->Arg(8'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
