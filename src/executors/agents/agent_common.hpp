#pragma once

// What every agent's settings record needs to offer the agent interface.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "executors/approvals.hpp"
#include "executors/command.hpp"
#include "executors/env.hpp"
#include "executors/agents/settings.hpp"
#include "executors/agents/spawned.hpp"
#include "executors/profile_id.hpp"
#include "utils/json/record.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {

/// The approval service an agent keeps for its next spawn. Never written or read. It
/// has no equality of its own: a record that holds one compares its JSON form's fields
/// (`same_settings`), so the handle cannot count by mistake, nor pass for equal.
struct ApprovalHandle {
    std::shared_ptr<ExecutorApprovalService> service;
};

/// Equality of two settings records: every field of the record's JSON form, each by its
/// own equality. What else the record holds (its approval handle) never counts.
template <class R>
bool same_settings(const R& a, const R& b) {
    return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); },
                      utils::json::kRecordDecl<R>.fields);
}

}  // namespace orvanta::executors
