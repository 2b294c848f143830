/*
 * Carries whole lines over a child's pipes or between two in-memory queues. On the pipe side,
 * chunks read from stdout are cut into lines, queued in `ready_` and handed out one per call,
 * while writes and the close take turns on stdin under one mutex. On the memory side two queues
 * are crossed, so what one end pushes the other pops. Both readers pass a line through the same
 * UTF-8 repair before returning it.
 */
#include "executors/line_transport.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/text.hpp"

namespace orvanta::executors {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 8192;

std::string valid_text(std::string text) {
    if (utils::text::is_valid_utf8(text)) return text;
    return utils::text::from_utf8_lossy(text);
}

}  // namespace

PipeLineTransport::PipeLineTransport(Pipe child_stdin, Pipe child_stdout)
    : executor_(child_stdout.get_executor()),
      stdin_mu_(child_stdout.get_executor()),
      stdin_(std::move(child_stdin)),
      stdout_(std::move(child_stdout)),
      chunk_(kReadChunk, '\0') {}

asio::awaitable<std::optional<std::string>> PipeLineTransport::read_line() {
    for (;;) {
        // Queued lines go out before `ended_` is looked at, so none is lost when the output ends.
        // A chunk "a\nb\nc" serves two calls with a and b; c waits in `lines_` for its line feed
        // or the end.
        if (!ready_.empty()) {
            std::string line = std::move(ready_.front());
            ready_.pop_front();
            co_return valid_text(std::move(line));
        }
        if (ended_) {
            // The last line, which no line feed ended, and then nothing.
            if (auto rest = lines_.rest()) co_return valid_text(std::move(rest->text));
            co_return std::nullopt;
        }
        boost::system::error_code ec;
        const std::size_t n =
            co_await stdout_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
        for (auto& line : lines_.take(std::string_view(chunk_.data(), n))) ready_.push_back(std::move(line.text));
        if (!ec) continue;
        ended_ = true;
        // End of file leaves `read_error_` empty. After any other error the loop still goes round,
        // to hand out what was read.
        if (ec != asio::error::eof) read_error_ = ec;
    }
}

asio::awaitable<boost::system::error_code> PipeLineTransport::write_line(std::string text) {
    text.push_back('\n');
    // Held until the write completes, since a long line may take several partial writes and
    // another writer's bytes could land between them.
    auto guard = co_await stdin_mu_.lock();
    if (!stdin_) co_return make_error_code(boost::system::errc::broken_pipe);
    boost::system::error_code ec;
    co_await asio::async_write(*stdin_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<void> PipeLineTransport::close() {
    // Waiting for the lock lets a write in progress finish first. The reset then makes later
    // writes return broken_pipe and a second close do nothing.
    auto guard = co_await stdin_mu_.lock();
    if (!stdin_) co_return;
    boost::system::error_code ec;
    stdin_->close(ec);
    stdin_.reset();
}

std::pair<std::shared_ptr<MemoryLineTransport>, std::shared_ptr<MemoryLineTransport>> MemoryLineTransport::pair(
    const asio::any_io_executor& ex) {
    auto a_to_b = std::make_shared<AsyncQueue<std::string>>(ex);
    auto b_to_a = std::make_shared<AsyncQueue<std::string>>(ex);
    return {std::make_shared<MemoryLineTransport>(ex, b_to_a, a_to_b),
            std::make_shared<MemoryLineTransport>(ex, a_to_b, b_to_a)};
}

MemoryLineTransport::MemoryLineTransport(asio::any_io_executor ex, std::shared_ptr<AsyncQueue<std::string>> in,
                                         std::shared_ptr<AsyncQueue<std::string>> out)
    : executor_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}

asio::awaitable<std::optional<std::string>> MemoryLineTransport::read_line() {
    std::optional<std::string> line = co_await in_->pop();
    if (line) *line = valid_text(std::move(*line));
    co_return line;
}

asio::awaitable<boost::system::error_code> MemoryLineTransport::write_line(std::string text) {
    // No line feed is added, because each queue item is already one line.
    if (!out_->push(std::move(text))) co_return make_error_code(boost::system::errc::broken_pipe);
    co_return boost::system::error_code{};
}

asio::awaitable<void> MemoryLineTransport::close() {
    out_->close();
    co_return;
}

}  // namespace orvanta::executors
