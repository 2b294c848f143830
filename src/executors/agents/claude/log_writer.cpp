/*
 * Collects log lines in held_ and moves them to the pipe in batches. log_raw and pass_on append
 * under held_mu_, and each batch leaves through write_held, which takes mu_ so that one write runs
 * at a time. log_raw and flush wait for that write; pass_on waits only when the batch is full and
 * otherwise leaves it to a timer. A write error stays in failed_ and makes later calls throw.
 */
#include "executors/agents/claude/log_writer.hpp"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"

namespace orvanta::executors::claude {

namespace asio = boost::asio;

namespace {

ExecutorError io_error(const boost::system::error_code& ec) {
    return ExecutorError::io(std::error_code(ec.value(), std::system_category()));
}

}  // namespace

LogWriter::LogWriter(asio::posix::stream_descriptor writer)
    : mu_(writer.get_executor()), writer_(std::move(writer)), strand_(asio::make_strand(writer_.get_executor())) {}

asio::awaitable<boost::system::error_code> LogWriter::write_held() {
    // mu_ is taken before held_ is emptied, so batches are written in the order they were swapped
    // out. held_mu_ is released before the write, so lines can be added meanwhile.
    auto guard = co_await mu_.lock();
    std::string text;
    {
        std::lock_guard lock(held_mu_);
        if (failed_) co_return failed_;
        text.swap(held_);
        // The next line held waits its own time from now, not what is left of this one's.
        ++held_batch_;
    }
    // Another call may have taken the lines already; it kept mu_ until its write ended, so they
    // are in the pipe by now.
    if (text.empty()) co_return boost::system::error_code{};
    boost::system::error_code ec;
    co_await asio::async_write(writer_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::lock_guard lock(held_mu_);
        failed_ = ec;
    }
    co_return ec;
}

asio::awaitable<void> LogWriter::write_held_later(std::shared_ptr<LogWriter> self, std::uint64_t batch) {
    asio::steady_timer timer(self->strand_, kHoldFor);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard lock(self->held_mu_);
        // Written already (held full, or flushed): the lines held now have a timer of their own.
        if (self->held_batch_ != batch) co_return;
    }
    // A failure is told to the next line given.
    (void)co_await self->write_held();
}

asio::awaitable<void> LogWriter::log_raw(std::string_view line) {
    {
        std::lock_guard lock(held_mu_);
        if (failed_) throw io_error(failed_);
        held_.append(line);
        held_.push_back('\n');
    }
    co_await flush();
}

asio::awaitable<void> LogWriter::pass_on(std::string_view line) {
    bool full = false;
    bool time_it = false;
    std::uint64_t batch = 0;
    {
        std::lock_guard lock(held_mu_);
        if (failed_) throw io_error(failed_);
        held_.append(line);
        held_.push_back('\n');
        full = held_.size() >= kHeldBytes;
        // One timer serves a batch. With held_batch_ at 4, the first line sets timed_batch_ to 4
        // and starts a timer; further lines start none until a write raises the count to 5.
        if (!full && timed_batch_ != held_batch_) {
            timed_batch_ = held_batch_;
            time_it = true;
            batch = held_batch_;
        }
    }
    if (full) {
        co_await flush();
        co_return;
    }
    if (time_it) asio::co_spawn(strand_, write_held_later(shared_from_this(), batch), asio::detached);
}

asio::awaitable<void> LogWriter::flush() {
    const boost::system::error_code ec = co_await write_held();
    if (ec) throw io_error(ec);
}

}  // namespace orvanta::executors::claude
