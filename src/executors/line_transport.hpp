#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "executors/async_queue.hpp"
#include "utils/async_mutex.hpp"
#include "utils/chunk_lines.hpp"

// The line channel between the system and one agent that speaks a line protocol: the
// peers (Claude's control protocol, Codex's app server, the ACP agents) read and write
// whole lines through it and never see a descriptor, so tests drive them in memory.
namespace orvanta::executors {

/// One side of a line channel. One reader at a time; writers may be many (each line
/// is written whole, under the transport's own lock).
class LineTransport {
public:
    virtual ~LineTransport() = default;

    /// The next line the agent wrote, without its line feed, invalid UTF-8 replaced so
    /// one stray byte neither stops the reading nor reaches the log unreadable. A line
    /// longer than kMaxLineBytes keeps only its first bytes (`utils::SplitLine`), which
    /// every JSON reader refuses. None at the end of the output; `read_error` then says
    /// whether it ended on an error rather than at its end.
    virtual boost::asio::awaitable<std::optional<std::string>> read_line() = 0;
    /// The error that ended the reading; empty at the plain end of the output.
    virtual boost::system::error_code read_error() const = 0;

    /// Writes `text` and a line feed, whole. The error of a failed write, or
    /// `broken_pipe` once the input is closed.
    virtual boost::asio::awaitable<boost::system::error_code> write_line(std::string text) = 0;
    /// Closes what this end writes: the other end (the agent) reads to its end; later
    /// writes fail.
    virtual boost::asio::awaitable<void> close() = 0;

    virtual boost::asio::any_io_executor get_executor() = 0;
};

/// The transport over a child's standard input and output.
class PipeLineTransport final : public LineTransport {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    PipeLineTransport(Pipe child_stdin, Pipe child_stdout);

    boost::asio::awaitable<std::optional<std::string>> read_line() override;
    boost::system::error_code read_error() const override { return read_error_; }
    boost::asio::awaitable<boost::system::error_code> write_line(std::string text) override;
    boost::asio::awaitable<void> close() override;
    boost::asio::any_io_executor get_executor() override { return executor_; }

private:
    boost::asio::any_io_executor executor_;
    utils::AsyncMutex stdin_mu_;
    std::optional<Pipe> stdin_;
    Pipe stdout_;
    utils::ChunkLines lines_{utils::kMaxLineBytes, utils::ChunkLines::Texts::Bytes};
    std::deque<std::string> ready_;
    std::string chunk_;
    bool ended_ = false;
    boost::system::error_code read_error_;
};

/// One end of a line channel held in memory: what one end writes, the other reads.
class MemoryLineTransport final : public LineTransport {
public:
    /// Two connected ends.
    static std::pair<std::shared_ptr<MemoryLineTransport>, std::shared_ptr<MemoryLineTransport>> pair(
        const boost::asio::any_io_executor& ex);

    MemoryLineTransport(boost::asio::any_io_executor ex, std::shared_ptr<AsyncQueue<std::string>> in,
                        std::shared_ptr<AsyncQueue<std::string>> out);

    boost::asio::awaitable<std::optional<std::string>> read_line() override;
    boost::system::error_code read_error() const override { return {}; }
    boost::asio::awaitable<boost::system::error_code> write_line(std::string text) override;
    boost::asio::awaitable<void> close() override;
    boost::asio::any_io_executor get_executor() override { return executor_; }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<AsyncQueue<std::string>> in_;
    std::shared_ptr<AsyncQueue<std::string>> out_;
};

}  // namespace orvanta::executors
