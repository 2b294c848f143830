#include "db/models/execution_process_logs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::db::models {

ExecutionProcessLogs ExecutionProcessLogs::from_row(const sqlite::Row& row) {
    ExecutionProcessLogs r;
    r.execution_id = row.get<Uuid>(0);
    r.logs = row.get<std::string>(1);
    r.byte_size = row.get<std::int64_t>(2);
    r.inserted_at = row.get<DateTime>(3);
    return r;
}

boost::asio::awaitable<std::optional<ExecutionProcessLogs>> ExecutionProcessLogs::find_by_execution_id(
    DbPool& pool, Uuid execution_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<ExecutionProcessLogs>(
            "SELECT execution_id, logs, byte_size, inserted_at FROM execution_process_logs WHERE execution_id = ?",
            execution_id);
    });
}

boost::asio::awaitable<void> ExecutionProcessLogs::append_log_line(DbPool& pool, Uuid execution_id,
                                                                   std::string lines) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute(
            "INSERT INTO execution_process_logs (execution_id, logs, byte_size, inserted_at) "
            "VALUES (?1, ?2, ?3, datetime('now', 'subsec')) "
            "ON CONFLICT (execution_id) DO UPDATE "
            "SET logs = logs || ?2, "
            "byte_size = byte_size + ?3, "
            "inserted_at = datetime('now', 'subsec')",
            execution_id, lines, static_cast<std::int64_t>(lines.size()));
    });
}

std::vector<utils::log_msg::LogMsg> ExecutionProcessLogs::parse_logs(const ExecutionProcessLogs& record) {
    std::vector<utils::log_msg::LogMsg> out;
    std::string_view rest = record.logs;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (utils::text::trim_start(line).empty()) continue;
        out.push_back(utils::log_msg::LogMsg::from_json_text(line));
    }
    return out;
}

// ---- LogLineBatcher ---------------------------------------------------------------

LogLineBatcher::LogLineBatcher(DbPool& pool, Uuid execution_id, boost::asio::any_io_executor executor,
                               std::chrono::milliseconds max_delay)
    : pool_(pool),
      execution_id_(execution_id),
      max_delay_(max_delay),
      strand_(boost::asio::make_strand(executor)),
      wake_(strand_, boost::asio::steady_timer::time_point::max()),
      done_(strand_, boost::asio::steady_timer::time_point::max()) {}

std::shared_ptr<LogLineBatcher> LogLineBatcher::start(DbPool& pool, Uuid execution_id,
                                                      boost::asio::any_io_executor executor,
                                                      std::chrono::milliseconds max_delay) {
    std::shared_ptr<LogLineBatcher> self(new LogLineBatcher(pool, execution_id, executor, max_delay));
    boost::asio::co_spawn(self->strand_, self->write_loop(self), boost::asio::detached);
    return self;
}

void LogLineBatcher::push(std::string line) {
    boost::asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
        if (self->pending_.empty()) {
            self->pending_since_ = std::chrono::steady_clock::now();
            self->wake_.cancel();
        }
        self->pending_ += line;
    });
}

boost::asio::awaitable<void> LogLineBatcher::finish() {
    // The batcher's state lives on its strand: drain and wait there.
    co_await boost::asio::co_spawn(strand_, drain(shared_from_this()), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> LogLineBatcher::drain(std::shared_ptr<LogLineBatcher> self) {
    self->finishing_ = true;
    self->wake_.cancel();
    while (!self->finished_) {
        boost::system::error_code ec;
        self->done_.expires_at(boost::asio::steady_timer::time_point::max());
        co_await self->done_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

boost::asio::awaitable<void> LogLineBatcher::write_loop(std::shared_ptr<LogLineBatcher> self) {
    // `self` keeps the batcher alive until the writer has drained it.
    (void)self;
    const auto log = utils::logger("db::models::execution_process_logs");
    std::chrono::steady_clock::time_point last_write_end{};
    std::chrono::steady_clock::duration last_write_took{};
    for (;;) {
        boost::system::error_code ec;
        while (pending_.empty() && !finishing_) {
            wake_.expires_at(boost::asio::steady_timer::time_point::max());
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (pending_.empty()) break;
        // Every append rewrites the whole stored log, so a write that took long
        // is followed by a pause as long: the database is never kept busy by one
        // log for more than half the time, however long the log grows.
        const auto due = std::max(pending_since_ + max_delay_, last_write_end + last_write_took);
        while (!finishing_ && std::chrono::steady_clock::now() < due) {
            wake_.expires_at(due);
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        std::string batch;
        batch.swap(pending_);
        const auto started = std::chrono::steady_clock::now();
        try {
            co_await ExecutionProcessLogs::append_log_line(pool_, execution_id_, std::move(batch));
        } catch (const std::exception& e) {
            log->error("Failed to store log lines of execution process {}: {}", execution_id_, e.what());
        }
        last_write_end = std::chrono::steady_clock::now();
        last_write_took = last_write_end - started;
        writes_.fetch_add(1);
    }
    finished_ = true;
    done_.cancel();
}

}  // namespace orvanta::db::models
