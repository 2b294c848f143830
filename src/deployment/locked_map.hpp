#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "utils/async_rw_lock.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

namespace orvanta::deployment {

/// A map keyed by execution-process id behind one asynchronous read-write lock.
/// Each operation holds the lock only for its own lookup, insert or removal; callers
/// that must keep the map locked across a wait use `lock()` and `entries()`.
template <class V>
class LockedMap {
public:
    /// A copy of the value under `id`, or nothing.
    boost::asio::awaitable<std::optional<V>> get(const utils::Uuid& id) {
        auto guard = co_await lock_.read();
        auto it = map_.find(id);
        if (it == map_.end()) co_return std::nullopt;
        co_return it->second;
    }

    /// As get(), without waiting: nothing also when a writer holds the lock.
    std::optional<V> try_get(const utils::Uuid& id) {
        auto guard = lock_.try_read();
        if (!guard) return std::nullopt;
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

    /// Inserts or replaces (the old value is released).
    boost::asio::awaitable<void> insert(const utils::Uuid& id, V value) {
        auto guard = co_await lock_.write();
        map_.insert_or_assign(id, std::move(value));
    }

    /// Takes the value out; nothing when there was none.
    boost::asio::awaitable<std::optional<V>> remove(const utils::Uuid& id) {
        auto guard = co_await lock_.write();
        auto it = map_.find(id);
        if (it == map_.end()) co_return std::nullopt;
        V v = std::move(it->second);
        map_.erase(it);
        co_return std::optional<V>(std::move(v));
    }

    boost::asio::awaitable<bool> contains(const utils::Uuid& id) {
        auto guard = co_await lock_.read();
        co_return map_.count(id) > 0;
    }

    boost::asio::awaitable<std::size_t> size() {
        auto guard = co_await lock_.read();
        co_return map_.size();
    }

    utils::AsyncRwLock& lock() { return lock_; }
    /// The entries; only while holding `lock()`.
    std::unordered_map<utils::Uuid, V>& entries() { return map_; }

private:
    utils::AsyncRwLock lock_;
    std::unordered_map<utils::Uuid, V> map_;
};

using MsgStorePtr = std::shared_ptr<utils::msg_store::MsgStore>;

/// Execution-process id to that process's live message store. One map is shared by
/// the deployment, the container service and the approvals.
using MsgStoreMap = LockedMap<MsgStorePtr>;

}  // namespace orvanta::deployment
