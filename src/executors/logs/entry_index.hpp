#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "utils/msg_store.hpp"

namespace orvanta::executors::logs {

/// A handle to the one counter of entry indices of a process's conversation. Copies
/// share the counter, so every producer draws from the same sequence.
///
/// An RFC 6902 "add" at "/entries/N" only applies once entries 0..N-1 exist, so a
/// producer that takes an index must push its add patch before any producer pushes a
/// higher one. Producers therefore take indices and push the resulting patches while
/// holding `lock_pushes()`; the lock is reentrant so that helpers which push on their
/// own (`add_normalized_entry`) may be called under it.
class EntryIndexProvider {
public:
    /// A fresh counter at 0.
    EntryIndexProvider();

    /// A counter starting one above the highest entry index added in the store's
    /// history ("add" operations on "/entries/<digits>" only), or at 0.
    static EntryIndexProvider start_from(const utils::msg_store::MsgStore& store);

    /// The counter's value, incremented in the same atomic step.
    std::uint64_t next_index() const;
    /// The value the next call of `next_index` returns.
    std::uint64_t current() const;
    /// Sets the counter back to 0 (the conversation is being rewritten from its start).
    void reset() const;

    using PushLock = std::unique_lock<std::recursive_mutex>;
    /// Hold while taking indices and pushing the patches that use them.
    PushLock lock_pushes() const;

private:
    struct Shared {
        std::atomic<std::uint64_t> next{0};
        std::recursive_mutex push_mu;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvanta::executors::logs
