#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace orvanta::services::approvals {

/// A hash map split into shards, each under its own read-write lock: one key's
/// insert, removal or lookup is atomic against every other operation on that key,
/// and a scan takes the shards' read locks one after the other.
template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
public:
    /// Inserts or replaces.
    void insert(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mu);
        s.map.insert_or_assign(key, std::move(value));
    }

    /// Inserts unless the key is present; false (the old value kept) when it was.
    bool insert_if_absent(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mu);
        return s.map.try_emplace(key, std::move(value)).second;
    }

    /// Takes the value out; nothing when the key is absent.
    std::optional<V> remove(const K& key) {
        auto& s = shard(key);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

    /// A copy of the value under `key`.
    std::optional<V> get(const K& key) const
        requires std::is_copy_constructible_v<V>
    {
        const auto& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    /// `f(value)` under the shard's read lock; nothing when the key is absent. Keep f short.
    template <class F>
    auto visit(const K& key, F&& f) const -> std::optional<std::invoke_result_t<F&, const V&>> {
        const auto& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return f(it->second);
    }

    bool contains(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mu);
        return s.map.count(key) > 0;
    }

    /// True at the first entry for which `pred(key, value)` holds.
    template <class F>
    bool any_of(F&& pred) const {
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mu);
            for (const auto& [k, v] : s.map) {
                if (pred(k, v)) return true;
            }
        }
        return false;
    }

private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<K, V> map;
    };

    Shard& shard(const K& key) { return shards_[std::hash<K>{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[std::hash<K>{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace orvanta::services::approvals
