/*
 * Hands out entry indices from one counter that all copies of a provider share through a pointer,
 * which is why const methods can change it. The counter can resume from a store's history, and the
 * push lock beside it keeps the order of pushes in step with the order of indices.
 */
#include "executors/logs/entry_index.hpp"

#include <algorithm>
#include <limits>

#include "executors/logs/patch.hpp"

namespace orvanta::executors::logs {

EntryIndexProvider::EntryIndexProvider() : shared_(std::make_shared<Shared>()) {}

EntryIndexProvider EntryIndexProvider::start_from(const utils::msg_store::MsgStore& store) {
    std::optional<std::uint64_t> highest;
    for (const auto& msg : store.get_history()) {
        const auto* patch = msg.get_if<utils::log_msg::JsonPatch>();
        if (!patch || !patch->patch.is_array()) continue;
        // Only the first qualifying add of each patch counts.
        for (const auto& op : patch->patch) {
            if (!op.is_object()) continue;
            const auto op_it = op.find("op");
            const auto path_it = op.find("path");
            if (op_it == op.end() || path_it == op.end() || !op_it->is_string() || !path_it->is_string()) continue;
            if (op_it->get_ref<const std::string&>() != "add") continue;
            if (auto index = entry_index_of_path(path_it->get_ref<const std::string&>())) {
                // Index 0 also sets `highest`, which separates a history with one entry (next is
                // 1) from one with none (next is 0).
                highest = std::max(highest.value_or(0), *index);
                break;
            }
        }
    }
    EntryIndexProvider provider;
    if (highest) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Stays at the maximum instead of wrapping round to 0.
        provider.shared_->next.store(*highest == max ? max : *highest + 1, std::memory_order_relaxed);
    }
    return provider;
}

std::uint64_t EntryIndexProvider::next_index() const {
    // Relaxed order still gives each caller a different number between resets; the order of pushes
    // comes from the lock.
    return shared_->next.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t EntryIndexProvider::current() const { return shared_->next.load(std::memory_order_relaxed); }

void EntryIndexProvider::reset() const { shared_->next.store(0, std::memory_order_relaxed); }

// Keep the returned lock in a variable, since a discarded one unlocks at once.
EntryIndexProvider::PushLock EntryIndexProvider::lock_pushes() const { return PushLock(shared_->push_mu); }

}  // namespace orvanta::executors::logs
