#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "executors/async_queue.hpp"
#include "executors/process_group.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {

/// Injects whole lines into a running child's captured standard output. Copies share
/// one injection queue; the captured output stays open while any copy is alive.
class StdoutAppender {
public:
    /// Queues `line` and one line feed; never blocks, never fails (dropped once the
    /// injection has ended).
    void append_line(std::string_view line) const;

private:
    friend struct TeeSetup;
    struct Handle;
    explicit StdoutAppender(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<Handle> handle_;
};

/// What `tee_stdout_with_appender` gives: the agent's own output as text chunks (invalid
/// UTF-8 replaced, characters never split between chunks), and the line injector.
struct TeeStdout {
    utils::msg_store::TextStream duplicate;
    StdoutAppender appender;
};

/// Replaces the child's standard output slot with the read end of a fresh pipe and gives
/// its write end: what the caller writes there, and only that, is what the output capture
/// later reads. Throws ExecutorError (Io) when the pipe cannot be made.
boost::asio::posix::stream_descriptor create_stdout_pipe_writer(ProcessGroupChild& child);

/// Takes the child's standard output, puts a fresh pipe in its slot, and copies the
/// agent's output into that pipe while handing a copy to the caller; lines given to the
/// appender are written whole between whole lines of the agent's (its unfinished line is
/// held back until it ends; the copy to the caller is not held). Throws ExecutorError (Io) "Child process
/// has no stdout" when the slot is empty, or when the pipe cannot be made.
TeeStdout tee_stdout_with_appender(ProcessGroupChild& child);

}  // namespace orvanta::executors
