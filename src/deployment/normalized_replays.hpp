#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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

    /// A stream of the kept messages, every one at hand.
    static utils::msg_store::LogStream replay(const Messages& messages);
    /// Passes `source` through unchanged and keeps what it gave under `id` once it
    /// has ended with an end marker and no error item.
    static utils::msg_store::LogStream recording(std::shared_ptr<NormalizedReplays> replays, utils::Uuid id,
                                                 utils::msg_store::LogStream source);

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

}  // namespace orvanta::deployment
