#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "executors/agents/claude/log_writer.hpp"
#include "executors/error.hpp"
#include "utils/async_test_util.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::executors::claude {
namespace {

namespace asio = boost::asio;

std::string read_available(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Lines passed on and lines logged reach the raw log whole and in the order they were
// given: a logged line (an approval's record) is in the pipe with everything passed on
// before it when its call returns, and lines passed on last go out by themselves.
TEST(ClaudeLogWriter, LinesReachThePipeInTheOrderGiven) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    utils::UniqueFd read_end(fds[0]);
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
    asio::io_context io;
    auto writer = std::make_shared<LogWriter>(asio::posix::stream_descriptor(io, fds[1]));

    std::string passed;
    for (int i = 0; i < 300; ++i) passed += "passed " + std::to_string(i) + "\n";
    std::string at_logged;
    auto give = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 300; ++i) co_await writer->pass_on("passed " + std::to_string(i));
        co_await writer->log_raw("logged");
        at_logged = read_available(read_end.get());
        co_await writer->pass_on("  after, untrimmed ");
    };
    orvanta::testing::run_async(io, give());
    EXPECT_EQ(at_logged, passed + "logged\n");
    // Nobody flushed: the held line went out on its own.
    EXPECT_EQ(read_available(read_end.get()), "  after, untrimmed \n");
}

// A burst past the hold goes out in full writes as it comes; the lines left after the
// last full write wait a time of their own and go out by themselves, whole and in order.
TEST(ClaudeLogWriter, LinesLeftAfterAFullWriteGoOutOnTheirOwnTime) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    utils::UniqueFd read_end(fds[0]);
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
    // Room for the whole burst, so that nothing waits for a reader.
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    asio::io_context io;
    auto writer = std::make_shared<LogWriter>(asio::posix::stream_descriptor(io, fds[1]));

    const std::string pad(999 - 8, 'x');
    const std::size_t lines = 2 * LogWriter::kHeldBytes / 1000 + 7;
    std::string expected;
    std::size_t in_pipe_before_last = 0;
    auto give = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < lines; ++i) {
            char number[9];
            std::snprintf(number, sizeof number, "%07zu ", i);
            const std::string line = number + pad;
            expected += line + "\n";
            co_await writer->pass_on(line);
        }
        in_pipe_before_last = read_available(read_end.get()).size();
        expected.erase(0, in_pipe_before_last);
    };
    orvanta::testing::run_async(io, give());
    // Two full writes went out during the burst; the rest waited for its own time.
    EXPECT_GE(in_pipe_before_last, 2 * LogWriter::kHeldBytes);
    EXPECT_LT(in_pipe_before_last, lines * 1000);
    EXPECT_EQ(read_available(read_end.get()), expected);
}

// A write that fails is told: by the call that waited for it, and by every line given
// after it, which is not written.
TEST(ClaudeLogWriter, AFailedWriteIsToldToEveryLaterLine) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    utils::UniqueFd read_end(fds[0]);
    asio::io_context io;
    auto writer = std::make_shared<LogWriter>(asio::posix::stream_descriptor(io, fds[1]));
    read_end.reset();

    int failures = 0;
    auto give = [&]() -> asio::awaitable<void> {
        co_await writer->pass_on("held");
        for (int step = 0; step < 3; ++step) {
            try {
                if (step == 0) co_await writer->flush();
                if (step == 1) co_await writer->pass_on("later");
                if (step == 2) co_await writer->log_raw("logged");
            } catch (const ExecutorError&) {
                ++failures;
            }
        }
    };
    orvanta::testing::run_async(io, give());
    EXPECT_EQ(failures, 3);
}

}  // namespace
}  // namespace orvanta::executors::claude
