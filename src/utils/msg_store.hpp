#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

/// How an in-turn output stream gives the texts it reads.
enum class Cut {
    /// As they were pushed.
    Chunks,
    /// Re-cut into lines (line feed and one preceding carriage return removed).
    Lines,
};

struct InTurnCuts {
    Cut out = Cut::Chunks;
    Cut err = Cut::Chunks;
};

/// A store's standard output and standard error, read in turn: see
/// `MsgStore::take_output_in_turns`.
struct OutputInTurns {
    TextStream stdout_stream;
    TextStream stderr_stream;
};

/// Capacity asked of the live channel; it keeps the next power of two (16384).
inline constexpr std::size_t kBroadcastCapacity = 10000;
/// Bound of the kept history, in `LogMsg::approx_bytes` units.
inline constexpr std::size_t kHistoryMaxBytes = 102'400'000;
/// Output the store's output streams may leave unread before `wait_for_room` holds
/// the producers of output back, in `LogMsg::approx_bytes` units.
inline constexpr std::size_t kMaxUnreadBytes = 32u << 20;
/// The display text of the error item that ends a reader whose next message the
/// history dropped before it was read.
inline constexpr std::string_view kFellBehind = "fell behind the kept history";

/// Whether `item` says that its reader fell behind the kept history.
bool fell_behind(const LogItem& item);

/// Which messages a reader of the history takes.
enum class Kinds {
    All,
    /// Standard output and error, and the end marker: the raw log.
    Output,
    /// Everything but standard output and error: patches, session ids, the end marker.
    Conversation,
};

struct MsgStoreOptions {
    /// Bound of the kept history, in `LogMsg::approx_bytes` units.
    std::size_t history_max_bytes = kHistoryMaxBytes;
    /// The bound holds for standard output and error alone, and the conversation
    /// (patches, session ids, the end marker) is never dropped: the store of an
    /// execution process, whose raw output the database keeps anyway.
    bool keep_conversation = false;
    /// See kMaxUnreadBytes.
    std::size_t max_unread_bytes = kMaxUnreadBytes;
};

struct StoreCore;

/// The in-memory hub of one log: a bounded history that every reader reads at its own
/// pace, plus a live broadcast channel for `get_receiver`. Share it through
/// std::shared_ptr; any number of threads may push and read at once. Destroying it
/// ends every stream made from it once the stream has read what is kept.
///
/// Readers go through the history by position, in batches, without copying it. The
/// output streams (`*_chunked_stream`, `*_lines_stream` and the two of
/// `take_output_in_turns`: a normaliser's readers) lose nothing: the history keeps
/// every message they have yet to read, and `wait_for_room` holds the producers of
/// output back while they lag. The other
/// streams lose nothing the history keeps; one whose next message was dropped ends
/// with a `kFellBehind` error item.
class MsgStore {
public:
    MsgStore();
    explicit MsgStore(MsgStoreOptions options);
    ~MsgStore();
    MsgStore(const MsgStore&) = delete;
    MsgStore& operator=(const MsgStore&) = delete;

    /// Broadcasts the message to current subscribers, then appends it to the history,
    /// dropping the oldest entries the bound lets go (never one an output stream has
    /// yet to read) while the total would pass it. Never waits, never fails.
    void push(LogMsg msg);
    void push_patch(log_msg::Json patch);
    void push_session_id(std::string session_id);
    void push_finished();

    /// For producers of output (a child's pipes, a replayed log): completes once the
    /// output streams have at most `max_unread_bytes` of output left to read; at once
    /// when there are none, or once the end marker is in. Waits on no thread;
    /// cancellable (it then throws operation_aborted).
    boost::asio::awaitable<void> wait_for_room();

    /// Copies of the kept messages, oldest first.
    std::vector<LogMsg> get_history() const;

    /// The newest kept message other than output (a patch, a session id, the end
    /// marker) for which `matches` holds, looking from the newest back; none when no
    /// such message is kept. Copies a few messages at a time under the lock and calls
    /// `matches` outside it: the history is never copied whole, and pushes go on.
    std::optional<LogMsg> newest_conversation_match(const std::function<bool(const LogMsg&)>& matches) const;

    /// A new live subscription: messages pushed after this call. A receiver that falls
    /// more than 16384 messages behind gets broadcast::Lagged, then the oldest held message.
    broadcast::Receiver<LogMsg> get_receiver();

    /// The kept messages of `kinds`, oldest first, then every later one, as one owned
    /// stream read from the history (no copy of it is made). A reader whose next message
    /// was dropped gets one `kFellBehind` error item and the stream ends; on a store
    /// that keeps its conversation a Conversation reader never does. The stream does
    /// not end at Finished, only once the store is destroyed and all is read.
    /// With `dropped_output`: set to how many output messages the history had dropped
    /// when the stream was made, so that the stream's first output message is the
    /// one pushed after that many.
    LogStream history_plus_stream(Kinds kinds = Kinds::All, std::uint64_t* dropped_output = nullptr) const;

    /// Texts of Stdout (resp. Stderr) messages from the oldest kept one, ending at the
    /// first Finished, read on their own, as fast as their reader goes. Every one is
    /// read: see `wait_for_room`.
    TextStream stdout_chunked_stream() const;
    TextStream stderr_chunked_stream() const;

    /// The chunk texts re-cut into lines (line feed and one preceding carriage return removed).
    TextStream stdout_lines_stream() const;
    TextStream stderr_lines_stream() const;

    /// A normaliser's two readers, made together from the oldest output kept: the
    /// texts of Stdout and of Stderr messages up to the first Finished, read in turn, as
    /// if one reader went through the store's messages in their order and handed each
    /// to the reader of its kind. A text is given only once the other stream has been
    /// asked for its next item after every earlier message (a reader is done with a
    /// text, and all it pushed for it, when it asks for the next). At the end marker
    /// standard output goes first, and standard error follows once that stream has
    /// ended. Live and in a replay, the normaliser then sees the store's output in one
    /// order. A stream that is destroyed, or whose wait is cancelled, leaves the turns
    /// (a cancelled one ends): the other reads on, and no output is kept for it.
    /// Once per store: a second call throws std::logic_error.
    OutputInTurns take_output_in_turns(InTurnCuts cuts = {});

    /// Sum of the kept messages' costs.
    std::size_t total_bytes() const;
    /// The most output one output stream has yet to read, in cost units.
    std::size_t unread_bytes() const;
    /// Messages pushed so far.
    std::uint64_t pushed() const;

private:
    template <class Variant>
    TextStream chunked_stream() const;
    template <class Variant>
    TextStream lines_stream() const;

    // `sender_` is mutable: subscribing does not change what the store holds.
    mutable broadcast::Sender<LogMsg> sender_;
    // The history, its lock and its readers' waits: shared with the streams, which
    // outlive the store until they have read what it kept.
    std::shared_ptr<StoreCore> core_;
    // Whether `take_output_in_turns` was called; guarded by the history's lock.
    bool output_in_turns_ = false;
};

/// Starts a task on `ex` that moves every item of `source` into `store`: a message is
/// pushed as it is, an error as the Stderr text "stream error: " + its display text.
/// Ends with the source and pushes nothing further. The future may be ignored.
std::future<void> spawn_stream_forwarder(const boost::asio::any_io_executor& ex, std::shared_ptr<MsgStore> store,
                                         LogStream source);

/// The lines of a stream of text chunks (shared by the stdout and stderr line streams).
TextStream lines_of(TextStream chunks);

}  // namespace orvanta::utils::msg_store
