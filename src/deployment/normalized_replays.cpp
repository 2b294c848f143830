/*
 * Keeps finished conversations in a byte-bounded, least-recently-used cache, and rebuilds others
 * by running a stored log through a normaliser. A rebuild runs as two detached coroutines: one
 * feeds the log into a working store, the other moves the resulting patches into a second store,
 * the conversation. Readers follow that second store while it fills, whereas a cached conversation
 * is replayed directly from the shared message vector. One mutex guards the cache's list, index
 * and byte count, which have to change together.
 */
#include "deployment/normalized_replays.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "utils/log.hpp"

namespace orvanta::deployment {
namespace {

namespace asio = boost::asio;
using utils::log_msg::Finished;
using utils::log_msg::JsonPatch;
using utils::log_msg::LogMsg;
using utils::msg_store::Kinds;
using utils::msg_store::LogItem;
using utils::msg_store::LogStream;
using utils::msg_store::MsgStore;

auto log() { return utils::logger("deployment::normalized_replays"); }

// The kept messages, read where they lie.
class KeptSource final : public LogStream::Source {
public:
    explicit KeptSource(NormalizedReplays::Messages messages) : messages_(std::move(messages)) {}

    // The dereference holds because try_next here never answers "nothing yet": it gives a message
    // or the end, so this never suspends.
    asio::awaitable<std::optional<LogItem>> next() override { co_return *try_next(); }

    LogStream::Ready try_next() override {
        if (!messages_ || next_ >= messages_->size()) {
            // Drops this reader's share of the messages as soon as the end is reached; later calls
            // find the null pointer and report the end again. The outer optional is filled and the
            // inner one empty, which means "ended", while an empty outer one would mean "not
            // ready".
            messages_.reset();
            return LogStream::Ready(std::in_place);
        }
        return LogStream::Ready(LogItem((*messages_)[next_++]));
    }

private:
    NormalizedReplays::Messages messages_;
    std::size_t next_ = 0;
};

// A rebuilt conversation up to and with its end marker.
class ConversationReader final : public LogStream::Source {
public:
    explicit ConversationReader(MsgStorePtr conversation)
        : conversation_(std::move(conversation)), stream_(conversation_->history_plus_stream(Kinds::Conversation)) {}

    asio::awaitable<std::optional<LogItem>> next() override {
        if (done_) co_return std::nullopt;
        auto item = co_await stream_.next();
        co_return seen(std::move(item));
    }

    LogStream::Ready try_next() override {
        if (done_) return LogStream::Ready(std::in_place);
        auto ready = stream_.try_next();
        if (!ready) return std::nullopt;
        return LogStream::Ready(seen(std::move(*ready)));
    }

private:
    // Both read paths pass through here. The end marker or an error is still handed on, but it is
    // the last item: the stream and the conversation are released at once, and done_ keeps later
    // calls away from the emptied stream.
    std::optional<LogItem> seen(std::optional<LogItem> item) {
        if (!item || !item->ok() || item->value().is<Finished>()) {
            done_ = true;
            stream_ = LogStream();
            conversation_.reset();
        }
        return item;
    }

    // Declared before stream_ because members are initialised in this order and stream_ is opened
    // through this pointer.
    MsgStorePtr conversation_;
    LogStream stream_;
    bool done_ = false;
};

// Replays the log's output into the normaliser's store no faster than it is read.
asio::awaitable<void> feed(MsgStorePtr store, StoredLog stored) {
    for (const auto& m : *stored) {
        // Waiting before each push keeps a large log from piling up unread in the store when the
        // normaliser is slower than the replay.
        co_await store->wait_for_room();
        store->push(m);
    }
    stored.reset();
    store->push_finished();
}

// Adds every patch of the normaliser's store to the conversation until the
// normaliser is done with the store (the store is gone).
asio::awaitable<void> collect(LogStream patches, MsgStorePtr conversation,
                              std::function<void(const MsgStorePtr&)> on_whole) {
    bool whole = true;
    for (;;) {
        auto item = co_await patches.next();
        if (!item) break;
        if (!item->ok()) {
            log()->error("Rebuilding a conversation stopped: {}", item->error().message);
            whole = false;
            break;
        }
        // Items other than patches are dropped; the conversation gets its own end marker after the
        // loop.
        if (item->value().is<JsonPatch>()) conversation->push(std::move(*item).value());
    }
    patches = LogStream();
    // Sent after a failure too, so that readers come to an end instead of waiting; only on_whole
    // is withheld from a partial conversation.
    conversation->push_finished();
    if (whole && on_whole) on_whole(conversation);
}

}  // namespace

NormalizedReplays::Messages NormalizedReplays::find(const utils::Uuid& id) {
    const std::lock_guard lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    // Moves the entry to the front without copying it. Splicing keeps list iterators valid, so the
    // one stored in index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->messages;
}

void NormalizedReplays::insert(const utils::Uuid& id, std::vector<LogMsg> messages) {
    std::size_t size = 0;
    for (const auto& m : messages) size += m.approx_bytes();
    if (size > max_bytes_) return;
    auto kept = std::make_shared<const std::vector<LogMsg>>(std::move(messages));
    const std::lock_guard lock(mutex_);
    // An older entry under the same id leaves first, so its bytes do not count against the new one
    // and push others out needlessly.
    if (auto it = index_.find(id); it != index_.end()) {
        bytes_ -= it->second->bytes;
        order_.erase(it->second);
        index_.erase(it);
    }
    // Evicts from the least recently used end until the new entry fits. With a bound of 100,
    // entries of 60 and 30 (the oldest) and a new one of 50, 140 is too much, 110 after the first
    // eviction still is, and both go.
    while (!order_.empty() && bytes_ + size > max_bytes_) {
        bytes_ -= order_.back().bytes;
        // The index entry goes first, since its key is read from the list node that pop_back
        // destroys.
        index_.erase(order_.back().id);
        order_.pop_back();
    }
    order_.push_front(Kept{id, std::move(kept), size});
    index_.emplace(id, order_.begin());
    bytes_ += size;
}

std::size_t NormalizedReplays::bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
}

LogStream NormalizedReplays::replay(Messages messages) {
    return LogStream(std::make_unique<KeptSource>(std::move(messages)));
}

MsgStorePtr rebuild_conversation(const asio::any_io_executor& ex, StoredLog log,
                                 const std::function<void(MsgStorePtr)>& normalize,
                                 std::function<void(const MsgStorePtr&)> on_whole, RebuildOptions options) {
    utils::msg_store::MsgStoreOptions store_options;
    store_options.history_max_bytes = options.raw_history_bytes;
    store_options.keep_conversation = true;
    store_options.max_unread_bytes = options.max_unread_bytes;
    auto store = std::make_shared<MsgStore>(store_options);
    utils::msg_store::MsgStoreOptions whole;
    whole.keep_conversation = true;
    auto conversation = std::make_shared<MsgStore>(whole);
    // Read from the first patch on, before the normaliser may push one.
    auto patches = store->history_plus_stream(Kinds::Conversation);
    // Runs before either coroutine is spawned, so if it throws, no background work has been
    // started.
    normalize(store);
    asio::co_spawn(ex, feed(std::move(store), std::move(log)), asio::detached);
    asio::co_spawn(ex, collect(std::move(patches), conversation, std::move(on_whole)), asio::detached);
    return conversation;
}

LogStream read_conversation(MsgStorePtr conversation) {
    return LogStream(std::make_unique<ConversationReader>(std::move(conversation)));
}

}  // namespace orvanta::deployment
