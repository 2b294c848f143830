#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "utils/log_msg.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

namespace orvanta::deployment {

/// The conversations that the normaliser rebuilt from the stored logs of ended
/// processes: the patches and the end marker, as the normalized stream gave them.
/// Opening such a conversation again sends the same messages without reading the
/// log and running the normaliser over it once more. Bounded by the messages'
/// approximate bytes; the least recently used conversation goes first. Any thread.
class NormalizedReplays {
public:
    using Messages = std::shared_ptr<const std::vector<utils::log_msg::LogMsg>>;

    /// Room for a few long conversations.
    static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

    explicit NormalizedReplays(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

    /// The kept conversation of the process, or null.
    Messages find(const utils::Uuid& id);
    /// Keeps a whole conversation (ending with its end marker); one larger than the
    /// bound is not kept.
    void insert(const utils::Uuid& id, std::vector<utils::log_msg::LogMsg> messages);
    /// The bytes held now.
    std::size_t bytes() const;

    /// A stream of the kept messages, every one at hand; it reads them where they are kept.
    static utils::msg_store::LogStream replay(Messages messages);

private:
    struct Kept {
        utils::Uuid id;
        Messages messages;
        std::size_t bytes;
    };

    mutable std::mutex mutex_;
    const std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::list<Kept> order_;  // most recently used first
    std::unordered_map<utils::Uuid, std::list<Kept>::iterator> index_;
};

/// Values shared by all who hold them, found by process id while anyone does: what
/// the readers of one ended process (its parsed stored log, its conversation being
/// rebuilt) read together rather than each a copy of its own. Any thread.
template <class T>
class SharedById {
public:
    /// The value kept under `id` while someone holds it; null otherwise.
    std::shared_ptr<T> find(const utils::Uuid& id) {
        const std::lock_guard lock(mutex_);
        auto it = by_id_.find(id);
        if (it == by_id_.end()) return nullptr;
        auto value = it->second.lock();
        if (!value) by_id_.erase(it);
        return value;
    }
    /// Shares `value` under `id` for as long as it is held.
    void insert(const utils::Uuid& id, const std::shared_ptr<T>& value) {
        const std::lock_guard lock(mutex_);
        std::erase_if(by_id_, [](const auto& entry) { return entry.second.expired(); });
        by_id_[id] = value;
    }

private:
    std::mutex mutex_;
    std::unordered_map<utils::Uuid, std::weak_ptr<T>> by_id_;
};

/// How a rebuild paces the normaliser's store.
struct RebuildOptions {
    /// Raw output the store keeps beyond what the normaliser has yet to read.
    std::size_t raw_history_bytes = 1u << 20;
    /// Output the normaliser may leave unread before the replay of the log waits for it.
    std::size_t max_unread_bytes = 4u << 20;
};

using StoredLog = std::shared_ptr<const std::vector<utils::log_msg::LogMsg>>;
using MsgStorePtr = std::shared_ptr<utils::msg_store::MsgStore>;

/// Rebuilds a conversation from the standard output and error of a stored log, on
/// `ex` and whether anyone reads it or not: a fresh store, handed to the agent's
/// normaliser by `normalize`, is fed the log as fast as the normaliser reads it (its
/// raw history stays small), and every patch the normaliser pushes is added to the
/// returned conversation, which gets the end marker once the normaliser is done with
/// the store. `on_whole` then gets the conversation, unless the rebuild failed. The
/// conversation is a store that keeps every message; read it with `read_conversation`.
/// Throws what `normalize` throws.
MsgStorePtr rebuild_conversation(const boost::asio::any_io_executor& ex, StoredLog log,
                                 const std::function<void(MsgStorePtr)>& normalize,
                                 std::function<void(const MsgStorePtr&)> on_whole, RebuildOptions options = {});

/// A reader of a rebuilt conversation from its start, at the reader's own pace: its
/// patches, then the end marker once the conversation is whole, then the end. Holds
/// the conversation; any number of readers share it.
utils::msg_store::LogStream read_conversation(MsgStorePtr conversation);

}  // namespace orvanta::deployment
