#pragma once

// What every agent's settings record needs to offer the agent interface.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executors/approvals.hpp"
#include "executors/command.hpp"
#include "executors/env.hpp"
#include "executors/agents/settings.hpp"
#include "executors/agents/spawned.hpp"
#include "executors/profile_id.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {

/// The approval service an agent keeps for its next spawn. Never written or read, and
/// never part of a record's equality.
struct ApprovalHandle {
    std::shared_ptr<ExecutorApprovalService> service;
    bool operator==(const ApprovalHandle&) const { return true; }
};

}  // namespace orvanta::executors
