#pragma once

// The tool-approval registry behind the deployment's approvals hook.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "deployment/hooks.hpp"
#include "deployment/locked_map.hpp"
#include "services/approvals/approvals.hpp"
#include "services/config/config.hpp"
#include "utils/uuid.hpp"

namespace orvanta::local_deployment {

/// The deployment's approvals over the one registry of the process. Built from the
/// parts of the deployment it reads (the store map, the database, the configuration
/// and the notifications), which all exist before the container service that asks it
/// for bridges: nothing is bound later.
class ApprovalsWiring final : public deployment::Approvals {
public:
    ApprovalsWiring(boost::asio::any_io_executor executor, std::shared_ptr<deployment::MsgStoreMap> msg_stores,
                    db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config,
                    std::shared_ptr<deployment::NotificationService> notifications,
                    services::approvals::ApprovalsOptions options = {});

    /// The registry the approval route answers through.
    const std::shared_ptr<services::approvals::Approvals>& registry() const { return registry_; }

    boost::asio::awaitable<bool> has_pending_for_processes(std::vector<utils::Uuid> process_ids) override;
    std::shared_ptr<executors::ExecutorApprovalService> executor_bridge(utils::Uuid execution_process_id) override;

private:
    std::shared_ptr<services::approvals::Approvals> registry_;
    db::DatabaseService db_;
    std::shared_ptr<services::config::SharedConfig> config_;
    std::shared_ptr<deployment::NotificationService> notifications_;
};

}  // namespace orvanta::local_deployment
