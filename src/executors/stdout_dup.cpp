/*
 * Puts a second pipe between a child's standard output and the code that captures it, so that
 * extra lines can be slipped into the captured stream. One coroutine reads the child and feeds two
 * queues: raw bytes for the new pipe, and decoded text for the caller. A second coroutine drains
 * the byte queue into the pipe. Injected lines join that same byte queue through a shared owner,
 * whose mutex puts both producers in order and whose destruction closes the queue.
 */
#include "executors/stdout_dup.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "executors/error.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;
using utils::msg_store::TextItem;

constexpr std::size_t kChunk = 4096;

auto log() { return utils::logger("executors::stdout_dup"); }

struct PipeEnds {
    Pipe reader;
    Pipe writer;
};

PipeEnds make_pipe(const asio::any_io_executor& ex) {
    int fds[2];
    // The close-on-exec flag is set as the pipe is made, so a process started meanwhile by another
    // thread cannot inherit the write end. An inherited write end would keep the reader from ever
    // seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        throw ExecutorError::io(std::error_code(err, std::system_category()),
                                std::string("Failed to create pipe: ") + std::strerror(err));
    }
    // The guards own both descriptors until a stream takes over. Each release comes straight after
    // its assign: before it, a throw would leak the descriptor; without it, guard and stream would
    // both close the same number.
    utils::UniqueFd read_end(fds[0]);
    utils::UniqueFd write_end(fds[1]);
    Pipe writer(ex);
    Pipe reader(ex);
    try {
        writer.assign(write_end.get());
        write_end.release();
        reader.assign(read_end.get());
        read_end.release();
    } catch (const boost::system::system_error& e) {
        throw ExecutorError::io(e.code());
    }
    return {std::move(reader), std::move(writer)};
}

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence
// which the next chunk may still complete.
std::size_t complete_prefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // Steps back from the end to the last lead byte and compares the length it announces with the
    // bytes present. For 61 E2 82 the lead E2 is at index 1 and wants 3 bytes but has 2, so the
    // result is 1; once AC follows, all 4 bytes pass.
    std::size_t i = n;
    for (int back = 0; i > 0 && back < 4; ++back) {
        const auto c = static_cast<unsigned char>(bytes[i - 1]);
        if ((c & 0xC0) == 0x80) {
            --i;
            continue;
        }
        // ASCII bytes and bytes that cannot begin a sequence count as length 1, so they are never
        // held back.
        std::size_t len = 1;
        if ((c >> 5) == 0x6) len = 2;
        else if ((c >> 4) == 0xE) len = 3;
        else if ((c >> 3) == 0x1E) len = 4;
        return n - (i - 1) < len ? i - 1 : n;
    }
    // Reached for empty input or when only continuation bytes were met: no lead byte is waiting,
    // so nothing is gained by holding them.
    return n;
}

// Closes the write queue when the last producer (the copy task or an appender) goes.
// Merges the two producers so that an injected line only ever falls between two whole
// lines of the child: the child's bytes after its last line feed are held back until
// the line is complete. A partial line that grows past kHeldLineMax is let through
// (readers cut such a line anyway), and the lines injected meanwhile wait for the
// child's next line feed. The child's last partial line is ended with a line feed when
// its output ends, since lines may still be injected after it.
struct WriteQueueOwner {
    explicit WriteQueueOwner(std::shared_ptr<AsyncQueue<std::string>> q) : queue(std::move(q)) {}
    WriteQueueOwner(const WriteQueueOwner&) = delete;
    WriteQueueOwner& operator=(const WriteQueueOwner&) = delete;
    // write_pipe holds the queue itself and not this owner, so its waiting does not keep the queue
    // open.
    ~WriteQueueOwner() { queue->close(); }

    static constexpr std::size_t kHeldLineMax = 64 * 1024;

    // With "x" held, the chunk "ab\ncd" queues "xab\n" and holds "cd". While mid_line is set,
    // partial is empty, since the rest of that line goes straight through.
    void child_bytes(std::string_view bytes) {
        std::lock_guard lock(mu);
        const std::size_t last_feed = bytes.rfind('\n');
        if (last_feed == std::string_view::npos) {
            if (mid_line) {
                queue->push(std::string(bytes));
                return;
            }
            partial.append(bytes);
            if (partial.size() > kHeldLineMax) {
                queue->push(std::move(partial));
                // A moved-from string has an unspecified value, so it is emptied before its next
                // use.
                partial.clear();
                mid_line = true;
            }
            return;
        }
        std::string whole = std::move(partial);
        partial.clear();
        whole.append(bytes.substr(0, last_feed + 1));
        queue->push(std::move(whole));
        // Must stand between the finished line and the new remainder: this is the one point where
        // the stream is at a line start. It also resets mid_line, which the remainder may set
        // again below.
        release_injected();
        partial.assign(bytes.substr(last_feed + 1));
        if (partial.size() > kHeldLineMax) {
            queue->push(std::move(partial));
            partial.clear();
            mid_line = true;
        }
    }

    void child_ended() {
        std::lock_guard lock(mu);
        // With mid_line set, partial is empty and the lone line feed ends the long line already
        // let through.
        if (!partial.empty() || mid_line) {
            partial.push_back('\n');
            queue->push(std::move(partial));
            partial.clear();
        }
        release_injected();
        child_done = true;
    }

    // A line held in partial does not delay this one, as none of it is queued yet: with "ab" held,
    // injecting "X" and then reading "c\n" gives "X\nabc\n".
    void inject(std::string line) {
        std::lock_guard lock(mu);
        if (mid_line && !child_done) {
            injected.push_back(std::move(line));
            return;
        }
        queue->push(std::move(line));
    }

    std::shared_ptr<AsyncQueue<std::string>> queue;

private:
    // Called with mu held; it must not lock again, as the mutex is not recursive.
    void release_injected() {
        mid_line = false;
        for (auto& line : injected) queue->push(std::move(line));
        injected.clear();
    }

    std::mutex mu;
    std::string partial;
    // True from the moment the start of an overlong line is queued until its line feed is.
    bool mid_line = false;
    bool child_done = false;
    std::vector<std::string> injected;
};

// Queue and pipe end are taken by value so that they live in the coroutine frame. When the loop
// ends the frame closes the write end, which is what gives the capture its end of file.
asio::awaitable<void> write_pipe(std::shared_ptr<AsyncQueue<std::string>> queue, Pipe writer) {
    bool broken = false;
    while (auto bytes = co_await queue->pop()) {
        if (broken) continue;
        boost::system::error_code ec;
        co_await asio::async_write(writer, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The capture side is gone; keep draining so the agent and appenders never block.
            log()->warn("Failed to write to the captured stdout pipe: {}", ec.message());
            broken = true;
        }
    }
}

asio::awaitable<void> copy_output(Pipe source, std::shared_ptr<WriteQueueOwner> writes,
                                  std::weak_ptr<AsyncQueue<TextItem>> duplicate) {
    // The weak pointer is locked for each item: when the caller drops its stream the text is
    // discarded, but the child is still read and its bytes still reach the pipe.
    auto send = [&](TextItem item) {
        if (auto d = duplicate.lock()) d->push(std::move(item));
    };
    std::string buf(kChunk, '\0');
    std::string carry;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await source.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            std::string_view chunk(buf.data(), n);
            writes->child_bytes(chunk);
            // Holds at most 3 bytes between reads, the start of an unfinished character. Only this
            // copy is decoded; the pipe gets the child's bytes unaltered.
            carry.append(chunk);
            const std::size_t keep = complete_prefix(carry);
            std::string text = utils::text::from_utf8_lossy(std::string_view(carry).substr(0, keep));
            carry.erase(0, keep);
            if (!text.empty()) send(TextItem(std::move(text)));
        }
        if (ec) {
            writes->child_ended();
            // No more bytes can complete the character, so the rest is decoded as it is.
            if (!carry.empty()) send(TextItem(utils::text::from_utf8_lossy(carry)));
            if (ec != asio::error::eof) send(TextItem(utils::stream::StreamError{"I/O error: " + ec.message()}));
            break;
        }
    }
    if (auto d = duplicate.lock()) d->close();
}

}  // namespace

struct StdoutAppender::Handle {
    std::shared_ptr<WriteQueueOwner> writes;
};

struct TeeSetup {
    static StdoutAppender make(std::shared_ptr<WriteQueueOwner> writes) {
        return StdoutAppender(std::make_shared<StdoutAppender::Handle>(StdoutAppender::Handle{std::move(writes)}));
    }
};

void StdoutAppender::append_line(std::string_view line) const {
    // An appender that was moved from has no handle.
    if (!handle_) return;
    std::string text(line);
    text.push_back('\n');
    handle_->writes->inject(std::move(text));
}

Pipe create_stdout_pipe_writer(ProcessGroupChild& child) {
    // Made before the slot is touched, so a failure leaves the child's present output in place.
    PipeEnds ends = make_pipe(child.get_executor());
    child.stdout_slot().reset();
    child.stdout_slot().emplace(std::move(ends.reader));
    return std::move(ends.writer);
}

TeeStdout tee_stdout_with_appender(ProcessGroupChild& child) {
    std::optional<Pipe> source = child.take_stdout();
    if (!source)
        throw ExecutorError::io(std::make_error_code(std::errc::no_such_file_or_directory), "Child process has no stdout");
    const auto& ex = child.get_executor();
    PipeEnds ends = make_pipe(ex);
    child.stdout_slot().emplace(std::move(ends.reader));

    auto queue = std::make_shared<AsyncQueue<std::string>>(ex);
    auto writes = std::make_shared<WriteQueueOwner>(queue);
    auto duplicate = std::make_shared<AsyncQueue<TextItem>>(ex);

    asio::co_spawn(ex, write_pipe(queue, std::move(ends.writer)), asio::detached);
    asio::co_spawn(ex, copy_output(std::move(*source), writes, duplicate), asio::detached);

    // After the return this capture is the only strong reference to the text queue, so the queue
    // lives as long as the stream's function.
    auto stream = utils::msg_store::TextStream::from_fn(
        [duplicate]() -> asio::awaitable<std::optional<TextItem>> { co_return co_await duplicate->pop(); });
    return TeeStdout{std::move(stream), TeeSetup::make(std::move(writes))};
}

}  // namespace orvanta::executors
