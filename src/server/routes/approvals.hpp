#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "deployment/deployment.hpp"
#include "deployment/hooks.hpp"
#include "server/http/router.hpp"
#include "services/approvals/approvals.hpp"
#include "utils/uuid.hpp"

namespace orvanta::server::routes {

/// POST /api/approvals/{id}/respond: answers 200 with the bare `ApprovalStatus`
/// JSON, every failure with 500 and an empty body (a body that is not an
/// `ApprovalResponse` is refused with the JSON reader's status and text).
void mount_approvals_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                            std::shared_ptr<services::approvals::Approvals> approvals);

boost::asio::awaitable<http::Response> respond_to_approval(const deployment::Deployment& deployment,
                                                           services::approvals::Approvals& approvals,
                                                           http::Request& request);

/// The deployment's approval hook over the registry. The registry needs the
/// deployment's store map, database, configuration and notifications, which exist
/// only once the deployment is built: `bind` connects them; until then no store is
/// found and no bridge can be made.
class LiveApprovals final : public deployment::Approvals {
public:
    explicit LiveApprovals(boost::asio::any_io_executor executor, services::approvals::ApprovalsOptions options = {});

    /// Connects the registry to the built deployment (held weakly: the deployment owns this hook).
    void bind(const std::shared_ptr<const deployment::Deployment>& deployment);

    const std::shared_ptr<services::approvals::Approvals>& registry() const { return registry_; }

    boost::asio::awaitable<bool> has_pending_for_processes(std::vector<utils::Uuid> process_ids) override;
    /// A bridge for the process's agent. Throws std::runtime_error before `bind`.
    std::shared_ptr<executors::ExecutorApprovalService> executor_bridge(utils::Uuid execution_process_id) override;

private:
    struct Binding {
        std::mutex mu;
        std::weak_ptr<const deployment::Deployment> deployment;
        std::shared_ptr<const deployment::Deployment> lock() {
            std::lock_guard guard(mu);
            return deployment.lock();
        }
    };

    std::shared_ptr<Binding> binding_;
    std::shared_ptr<services::approvals::Approvals> registry_;
};

}  // namespace orvanta::server::routes
