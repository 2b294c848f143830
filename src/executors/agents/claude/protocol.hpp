#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "executors/async_queue.hpp"
#include "executors/line_transport.hpp"
#include "executors/agents/claude/client.hpp"
#include "executors/agents/claude/log_writer.hpp"
#include "executors/agents/claude/types.hpp"
#include "executors/agents/spawned.hpp"

namespace orvanta::executors::claude {

/// The system's end of the control protocol with one Claude Code child, over a line
/// transport: it writes one whole line per message and, on a reader task of its own,
/// reads the child's output: control requests are answered through the
/// client, answers to the system's own requests are handed to their waiters, every
/// other line goes to the raw log, and lines are handled up to the first result line.
///
/// Threading: the reader and the interrupt watcher run on one strand of the peer. The
/// reader is the only party that reads the child's output and none of its reads is
/// ever cancelled; an interrupt is a message of its own, written by the watcher when
/// the signal fires, so no line and no interrupt can be lost to a lost race.
class ProtocolPeer : public std::enable_shared_from_this<ProtocolPeer> {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// Builds the peer and starts its reader and, when a signal is given, the task that
    /// turns the signal into one interrupt request; both detached. Never fails. A
    /// signal whose sender is let go unsent interrupts nothing.
    static std::shared_ptr<ProtocolPeer> spawn(Pipe child_stdin, Pipe child_stdout,
                                               std::shared_ptr<ClaudeAgentClient> client,
                                               std::shared_ptr<LogWriter> log_writer,
                                               std::optional<OneShotReceiver<InterruptRequest>> interrupt);
    static std::shared_ptr<ProtocolPeer> spawn(std::shared_ptr<LineTransport> transport,
                                               std::shared_ptr<ClaudeAgentClient> client,
                                               std::shared_ptr<LogWriter> log_writer,
                                               std::optional<OneShotReceiver<InterruptRequest>> interrupt);

    /// Writes a control request with a fresh id; does not wait for the answer.
    boost::asio::awaitable<void> send_control_request(SDKControlRequestType request);
    /// Writes a control request and waits up to `deadline` for the child's answer;
    /// nothing when none came (time-out, the child's output ended, or its input was
    /// closed before the request could be written). Usable from any executor.
    boost::asio::awaitable<std::optional<ControlResponseType>> request(SDKControlRequestType request,
                                                                        std::chrono::milliseconds deadline);
    boost::asio::awaitable<void> send_success_response(std::string request_id, Json response);
    boost::asio::awaitable<void> send_error_response(std::string request_id, std::string error);
    boost::asio::awaitable<void> send_user_message(std::string_view prompt);
    /// Lets the interrupt request through: it is written only after the start-up
    /// sequence (initialize, mode, prompt), which the child expects first. The start-up
    /// task calls this when it ends, however it ends; so does the peer's end.
    void allow_interrupts();

    /// Closes the child's standard input (the child sees the end of its input).
    boost::asio::awaitable<void> close_input();

    /// Writes `message` as one line; the transport's error, if any.
    boost::asio::awaitable<boost::system::error_code> write_json_line(const Json& message);
    /// Writes one message as compact JSON and a line feed under the input lock. Throws
    /// ExecutorError (SpawnError) when the write fails.
    boost::asio::awaitable<void> write_message(const Json& message);

    ProtocolPeer(std::shared_ptr<LineTransport> transport, std::shared_ptr<ClaudeAgentClient> client,
                 std::shared_ptr<LogWriter> log_writer);
    ~ProtocolPeer();
    ProtocolPeer(const ProtocolPeer&) = delete;
    ProtocolPeer& operator=(const ProtocolPeer&) = delete;

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    /// Holds one permit once interrupts may be written; shared with the watcher, which
    /// may outlive the peer.
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    /// Reads the child's output to its end. Lets go of `peer` after the first result
    /// line (so the child's input can close) and then discards what the child still
    /// writes, so a child that writes after its result never meets a closed pipe.
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<ProtocolPeer> peer,
                                                  std::shared_ptr<LineTransport> transport);
    /// Waits for the signal; holds the peer only while writing the interrupt.
    static boost::asio::awaitable<void> watch_interrupt(std::weak_ptr<ProtocolPeer> peer, std::shared_ptr<Gate> gate,
                                                        OneShotReceiver<InterruptRequest> interrupt);
    /// Ends the wait of the request `request_id`, if it still waits, with no answer.
    void expire_pending(const std::string& request_id);
    /// Handles one line; false when reading is to stop.
    boost::asio::awaitable<bool> handle_line(std::string_view line);
    boost::asio::awaitable<void> handle_control_request(std::string request_id, ControlRequestType request);
    void deliver_response(const ControlResponseType& response);
    void fail_pending();

    Strand strand_;
    std::shared_ptr<Gate> interrupt_gate_;
    std::shared_ptr<LineTransport> transport_;
    std::shared_ptr<ClaudeAgentClient> client_;
    std::shared_ptr<LogWriter> log_writer_;

    /// The lines of the run that were no message, told once when the reading ends.
    struct UnreadableLines {
        std::uint64_t lines = 0;
        std::string first_error;
        std::size_t first_length = 0;
        std::string first_preview;

        void count(std::string_view error, std::string_view line);
        void report() const;
    };
    UnreadableLines unreadable_;

    std::mutex pending_mu_;
    bool reader_ended_ = false;
    std::map<std::string, OneShotSender<ControlResponseType>> pending_;
};

}  // namespace orvanta::executors::claude
