#include "executors/agents/claude/log_writer.hpp"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"

namespace orvanta::executors::claude {

namespace asio = boost::asio;

LogWriter::LogWriter(asio::posix::stream_descriptor writer) : mu_(writer.get_executor()), writer_(std::move(writer)) {}

asio::awaitable<void> LogWriter::log_raw(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    auto guard = co_await mu_.lock();
    boost::system::error_code ec;
    co_await asio::async_write(writer_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw ExecutorError::io(std::error_code(ec.value(), std::system_category()));
}

}  // namespace orvanta::executors::claude
