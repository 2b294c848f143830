#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "utils/async_mutex.hpp"

namespace orvanta::executors::claude {

/// Writes whole lines into the process's raw log: the pipe that the framework reads as
/// the agent's standard output. Shared by the start-up task, the protocol reader and
/// the permission client; one lock keeps their lines from interleaving, and every line
/// reaches the pipe in the order it was given, whichever call gave it.
class LogWriter : public std::enable_shared_from_this<LogWriter> {
public:
    /// Lines passed on are held for one write until they reach this much (below the
    /// 100 KiB the process's log joins a piece of output up to, so that the pieces a
    /// held write is read in make one message of the log, not one each)...
    static constexpr std::size_t kHeldBytes = 96 * 1024;
    /// ...or this long after the first of them.
    static constexpr std::chrono::milliseconds kHoldFor{10};

    explicit LogWriter(boost::asio::posix::stream_descriptor writer);

    /// Writes `line` and a line feed, after every line passed on before it, and returns
    /// once they are in the pipe. Throws ExecutorError (Io) when the write fails.
    boost::asio::awaitable<void> log_raw(std::string_view line);

    /// Passes `line` and a line feed on without waiting for the pipe: the lines of a
    /// burst of output leave in one write, read by the framework as one piece rather
    /// than a piece per line. Throws ExecutorError (Io) when an earlier write failed.
    /// Only shared through `shared_ptr`: the hold's timer keeps the writer.
    boost::asio::awaitable<void> pass_on(std::string_view line);

    /// Writes every line held; returns once they are in the pipe. Throws ExecutorError
    /// (Io) when the write fails.
    boost::asio::awaitable<void> flush();

private:
    /// Writes what is held; the write's error, or an earlier one.
    boost::asio::awaitable<boost::system::error_code> write_held();
    /// Writes what is held once `kHoldFor` has passed, unless the lines held when it
    /// was set (`batch`) were written before then.
    static boost::asio::awaitable<void> write_held_later(std::shared_ptr<LogWriter> self, std::uint64_t batch);

    utils::AsyncMutex mu_;
    boost::asio::posix::stream_descriptor writer_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;

    std::mutex held_mu_;  // guards the four below
    std::string held_;
    /// Counts the writes of what was held: a hold's timer that finds another count
    /// has nothing of its own left to write.
    std::uint64_t held_batch_ = 0;
    /// The count a timer was set for: the lines held wait on it while it is the current one.
    std::optional<std::uint64_t> timed_batch_;
    boost::system::error_code failed_;
};

}  // namespace orvanta::executors::claude
