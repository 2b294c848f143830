#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "utils/async_mutex.hpp"

namespace orvanta::executors::claude {

/// Writes whole lines into the process's raw log: the pipe that the framework reads as
/// the agent's standard output. Shared by the start-up task, the protocol reader and
/// the permission client; one lock keeps their lines from interleaving.
class LogWriter {
public:
    explicit LogWriter(boost::asio::posix::stream_descriptor writer);

    /// Writes `line` and a line feed, so the line reaches the pipe at once. Throws
    /// ExecutorError (Io) when the write fails.
    boost::asio::awaitable<void> log_raw(std::string_view line);

private:
    utils::AsyncMutex mu_;
    boost::asio::posix::stream_descriptor writer_;
};

}  // namespace orvanta::executors::claude
