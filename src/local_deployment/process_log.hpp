#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/pool.hpp"
#include "deployment/locked_map.hpp"
#include "executors/process_group.hpp"
#include "utils/log_msg.hpp"
#include "utils/uuid.hpp"

namespace orvanta::local_deployment {

/// The log of one execution process: its live message store and its stored copy
/// in `execution_process_logs`. Standard output and error pushed through it reach
/// both in one order, and none is lost however far the database falls behind (the
/// stored copy is appended in batches, never through a subscription that can lag).
class ProcessLog : public std::enable_shared_from_this<ProcessLog> {
public:
    static constexpr std::chrono::milliseconds kJoinWindow{10};
    static constexpr std::size_t kJoinLimit = 102400;

    /// With `spill_dir`, each line of standard output and error is on disk there
    /// before any subscriber of the store can see it (db::models::LogSpill), so
    /// that whatever a client was shown survives a crash of the server.
    /// Pieces of one output stream read within `join_window` of the first of them
    /// become one message (up to `kJoinLimit` bytes; nothing is ever cut out).
    ProcessLog(utils::Uuid execution_id, deployment::MsgStorePtr store, db::DatabaseService db,
               boost::asio::any_io_executor executor, std::optional<std::filesystem::path> spill_dir = std::nullopt,
               std::chrono::milliseconds join_window = kJoinWindow);
    ProcessLog(const ProcessLog&) = delete;
    ProcessLog& operator=(const ProcessLog&) = delete;

    const deployment::MsgStorePtr& store() const { return store_; }
    const utils::Uuid& execution_id() const { return execution_id_; }

    /// Pushes a message into the store, after the output read before it; standard
    /// output and error also go to the stored log. After finish() only the store gets
    /// them.
    void push(utils::log_msg::LogMsg msg);

    /// Reads a child's output pipe into the log, in chunks of at most 64 KiB (never
    /// splitting a character; bad bytes replaced) until the pipe closes. Reads no more
    /// while the store's output streams lag (`MsgStore::wait_for_room`).
    void spawn_reader(executors::ProcessGroupChild::Pipe pipe, bool is_stderr);

    /// Whether every reader has seen its pipe close.
    bool output_closed() const { return open_readers_.load() == 0; }

    /// Waits until the output is closed, at most `deadline`; whether it is.
    boost::asio::awaitable<bool> wait_output_closed(std::chrono::milliseconds deadline);

    /// Writes every line pushed so far at once; returns once they are stored, or
    /// once `wait` has passed (they are stored later), whether they are. The log goes
    /// on taking lines.
    boost::asio::awaitable<bool> flush(std::chrono::milliseconds wait);

    /// Ends the stored log: writes every queued line and returns once they are
    /// stored. Later calls wait for the first one to finish.
    boost::asio::awaitable<void> finish();

private:
    boost::asio::awaitable<void> read_pipe(executors::ProcessGroupChild::Pipe pipe, bool is_stderr);
    // Joins a piece read from a pipe to the output waiting for its window.
    void push_output(std::string text, bool is_stderr);
    // Under mu_: pushes the output waiting, if any, as one message.
    void flush_output_locked();
    void push_locked(utils::log_msg::LogMsg msg);

    utils::Uuid execution_id_;
    deployment::MsgStorePtr store_;
    boost::asio::any_io_executor executor_;
    db::DatabaseService db_;  // keeps the pool alive for the batcher's last writes
    std::shared_ptr<db::models::LogLineBatcher> batcher_;
    std::chrono::milliseconds join_window_;
    std::mutex mu_;  // keeps the store's order and the stored order the same
    // Under mu_: output read and not yet pushed, all of one stream, and the number of
    // the window it waits for (a timer of an earlier window finds another number).
    std::string joined_;
    bool joined_stderr_ = false;
    std::uint64_t window_ = 0;
    bool finishing_ = false;
    std::atomic<bool> finished_{false};
    std::atomic<int> open_readers_{0};
};

}  // namespace orvanta::local_deployment
