#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "db/pool.hpp"
#include "utils/log_msg.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

/// The stored raw log of one execution process: one `LogMsg` JSON per line.
struct ExecutionProcessLogs {
    Uuid execution_id;
    std::string logs;
    std::int64_t byte_size = 0;  ///< byte length of `logs`
    DateTime inserted_at;        ///< time of the last append

    static ExecutionProcessLogs from_row(const sqlite::Row& row);

    /// None when the process never stored a line.
    static boost::asio::awaitable<std::optional<ExecutionProcessLogs>> find_by_execution_id(DbPool& pool,
                                                                                           Uuid execution_id);
    /// Appends `lines` (one or more stored lines, each ending in "\n") in one
    /// statement, creating the row on the first append.
    static boost::asio::awaitable<void> append_log_line(DbPool& pool, Uuid execution_id, std::string lines);
    /// The stored messages in line order; blank lines are skipped, "\r\n" reads
    /// as "\n". The first line that is not a message fails the whole call
    /// (utils::log_msg::LogMsgParseError).
    static std::vector<utils::log_msg::LogMsg> parse_logs(const ExecutionProcessLogs& record);
};

/// Appends one process's stored-log lines in batches: each append rewrites the
/// whole stored text, so lines are gathered and written together, `max_delay`
/// after the oldest waiting line (or, once the log is so long that a write
/// takes longer, as long after the last write as that write took) and at once
/// by finish(). Lines keep their order; a failed write is logged and the next
/// batch goes on.
///
/// push() may be called from any thread; finish() once, when the process ended.
class LogLineBatcher : public std::enable_shared_from_this<LogLineBatcher> {
public:
    static std::shared_ptr<LogLineBatcher> start(DbPool& pool, Uuid execution_id,
                                                 boost::asio::any_io_executor executor,
                                                 std::chrono::milliseconds max_delay = std::chrono::milliseconds(100));

    /// Queues one stored line (a `LogMsg` JSON text followed by "\n").
    void push(std::string line);

    /// Writes whatever is queued and returns once every write has ended. The
    /// pool must stay alive until then.
    boost::asio::awaitable<void> finish();

    /// Number of append statements run so far.
    std::uint64_t writes() const { return writes_.load(); }

private:
    LogLineBatcher(DbPool& pool, Uuid execution_id, boost::asio::any_io_executor executor,
                   std::chrono::milliseconds max_delay);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<LogLineBatcher> self);
    static boost::asio::awaitable<void> drain(std::shared_ptr<LogLineBatcher> self);

    DbPool& pool_;
    Uuid execution_id_;
    std::chrono::milliseconds max_delay_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    // Everything below is touched on the strand only.
    boost::asio::steady_timer wake_;  // cancelled to wake the writer
    boost::asio::steady_timer done_;  // cancelled when the writer has ended
    std::string pending_;
    std::chrono::steady_clock::time_point pending_since_{};
    bool finishing_ = false;
    bool finished_ = false;
    std::atomic<std::uint64_t> writes_{0};
};

}  // namespace orvanta::db::models
