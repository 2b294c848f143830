#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "utils/broadcast.hpp"
#include "utils/log_msg.hpp"
#include "utils/stream.hpp"

namespace orvanta::utils::msg_store {

using log_msg::LogMsg;

/// A log stream item: a message or an error with a display text.
using LogItem = stream::Item<LogMsg>;
using LogStream = stream::Stream<LogItem>;
/// A text stream item (chunk or line) or an error.
using TextItem = stream::Item<std::string>;
using TextStream = stream::Stream<TextItem>;

/// How an output stream of a store is read.
enum class ReadOrder {
    /// On its own, as fast as its reader goes.
    Free,
    /// Once `take_output_in_turns` was called (before that, as Free): in turn with the
    /// store's other in-turn output stream, as if one reader went through the store's
    /// messages in their order and handed each to the reader of its kind. A text is
    /// given only once the other stream has been asked for its next item after every
    /// earlier message (a reader is done with a text, and all it pushed for it, when it
    /// asks for the next). At the end marker the standard-output reader goes first, and
    /// the other follows once that stream is gone. A store has at most one in-turn
    /// stream of each kind.
    InTurn,
};

/// Capacity asked of the live channel; it keeps the next power of two (16384).
inline constexpr std::size_t kBroadcastCapacity = 10000;
/// Bound of the kept history, in `LogMsg::approx_bytes` units.
inline constexpr std::size_t kHistoryMaxBytes = 102'400'000;

/// A kept message and its cost, computed once at push time.
struct StoredMsg {
    LogMsg msg;
    std::size_t bytes = 0;
};

struct OutputTurns;
struct TurnHold;

/// The in-memory hub of one log: a bounded history plus live broadcast. Share it
/// through std::shared_ptr; any number of threads may push and read at once.
/// Destroying it closes the live channel, which ends every live stream made from it.
class MsgStore {
public:
    MsgStore();
    MsgStore(const MsgStore&) = delete;
    MsgStore& operator=(const MsgStore&) = delete;

    /// Broadcasts the message to current subscribers, then appends it to the history,
    /// dropping the oldest entries while the total would pass kHistoryMaxBytes. Never fails.
    void push(LogMsg msg);
    void push_patch(log_msg::Json patch);
    void push_session_id(std::string session_id);
    void push_finished();

    /// Copies of the kept messages, oldest first.
    std::vector<LogMsg> get_history() const;

    /// A new live subscription: messages pushed after this call. A receiver that falls
    /// more than 16384 messages behind gets broadcast::Lagged, then the oldest held message.
    broadcast::Receiver<LogMsg> get_receiver();

    /// The kept history, then every later message, as one owned stream. Lag is skipped
    /// silently; the stream does not end at Finished, only when the store is destroyed.
    /// Every message is delivered exactly once: the snapshot and the subscription are
    /// taken together.
    LogStream history_plus_stream() const;

    /// Texts of Stdout (resp. Stderr) messages of `history_plus_stream`, ending at the first Finished.
    TextStream stdout_chunked_stream(ReadOrder order = ReadOrder::Free) const;
    TextStream stderr_chunked_stream(ReadOrder order = ReadOrder::Free) const;

    /// The chunk texts re-cut into lines (line feed and one preceding carriage return removed).
    TextStream stdout_lines_stream(ReadOrder order = ReadOrder::Free) const;
    TextStream stderr_lines_stream(ReadOrder order = ReadOrder::Free) const;

    /// Makes the in-turn streams of this store take turns: called by a normaliser before
    /// it starts its two readers, which must then both be made (in-turn) and read, since
    /// each waits for the other. Live and in a replay, the normaliser then sees the
    /// store's output in one order. Any number of calls.
    void take_output_in_turns();

    /// Sum of the kept messages' costs.
    std::size_t total_bytes() const;

private:
    struct Inner {
        std::deque<StoredMsg> history;
        std::size_t total_bytes = 0;
        /// Messages ever pushed: the position of the next one in the store's order.
        std::uint64_t pushed = 0;
    };

    template <class Variant>
    TextStream chunked_stream(ReadOrder order, std::shared_ptr<TurnHold>* hold_out) const;
    template <class Variant>
    TextStream lines_stream(ReadOrder order) const;

    // `sender_` is mutable: subscribing does not change what the store holds.
    mutable broadcast::Sender<LogMsg> sender_;
    // A plain lock: every push takes it, and readers of the history (rare) would hold
    // a push off under a reader-writer lock as well.
    mutable std::mutex mu_;
    Inner inner_;
    // The turns of the in-turn output streams, made with the first of them.
    mutable std::shared_ptr<OutputTurns> turns_;
};

/// Starts a task on `ex` that moves every item of `source` into `store`: a message is
/// pushed as it is, an error as the Stderr text "stream error: " + its display text.
/// Ends with the source and pushes nothing further. The future may be ignored.
std::future<void> spawn_stream_forwarder(const boost::asio::any_io_executor& ex, std::shared_ptr<MsgStore> store,
                                         LogStream source);

/// The lines of a stream of text chunks (shared by the stdout and stderr line streams).
TextStream lines_of(TextStream chunks);

}  // namespace orvanta::utils::msg_store
