#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "executors/approvals.hpp"
#include "services/approvals/approvals.hpp"
#include "services/config/config.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::approvals {

/// Shows a desktop notification (and plays its sound) as the settings say; reports
/// no failure.
using Notifier = std::function<boost::asio::awaitable<void>(config::NotificationConfig settings, std::string title,
                                                            std::string message)>;

/// The approval service of one execution process's agent: each request becomes a
/// pending approval in the registry, shown on the agent's tool-use entry, and the
/// call waits for the user's answer or the time-out.
class ExecutorApprovalBridge final : public executors::ExecutorApprovalService {
public:
    /// `notify` may be empty (no notification is shown).
    static std::shared_ptr<ExecutorApprovalBridge> create(std::shared_ptr<Approvals> approvals, db::DatabaseService db,
                                                        std::shared_ptr<config::SharedConfig> config,
                                                        utils::Uuid execution_process_id, Notifier notify = {});

    /// The answer for the agent. Throws ExecutorApprovalError (request failed) when the
    /// approval cannot be made or was answered "pending". Bounded by the approval's
    /// time-out.
    boost::asio::awaitable<utils::approvals::ApprovalStatus> request_tool_approval(std::string tool_name,
                                                                                   utils::json::Json tool_input,
                                                                                   std::string tool_call_id) override;

    const utils::Uuid& execution_process_id() const { return execution_process_id_; }

private:
    ExecutorApprovalBridge(std::shared_ptr<Approvals> approvals, db::DatabaseService db,
                           std::shared_ptr<config::SharedConfig> config, utils::Uuid execution_process_id,
                           Notifier notify);

    boost::asio::awaitable<void> ensure_task_in_review();

    std::shared_ptr<Approvals> approvals_;
    db::DatabaseService db_;
    std::shared_ptr<config::SharedConfig> config_;
    utils::Uuid execution_process_id_;
    Notifier notify_;
};

}  // namespace orvanta::services::approvals
