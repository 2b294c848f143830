/*
 * Fits the approval registry to the deployment's approvals hook. The constructor creates one
 * registry with a lookup for message stores; bridges for single execution processes are then made
 * over that registry, each with a notifier that leads to the notification service.
 */
#include "local_deployment/approvals_wiring.hpp"

#include "services/approvals/bridge.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;

namespace {

// A free coroutine with parameters by value: its frame owns them across suspensions. A coroutine
// lambda would reach its captures through the lambda object, which may be gone on resumption.
asio::awaitable<services::approvals::MsgStorePtr> store_of(std::shared_ptr<deployment::MsgStoreMap> stores,
                                                           utils::Uuid execution_process_id) {
    auto store = co_await stores->get(execution_process_id);
    // A process without a store is reported as a null pointer.
    if (!store) co_return nullptr;
    co_return *store;
}

asio::awaitable<void> notify_through(std::shared_ptr<deployment::NotificationService> notifications,
                                     services::config::NotificationConfig settings, std::string title,
                                     std::string message) {
    co_await notifications->notify(std::move(settings), std::move(title), std::move(message));
}

}  // namespace

ApprovalsWiring::ApprovalsWiring(asio::any_io_executor executor, std::shared_ptr<deployment::MsgStoreMap> msg_stores,
                                 db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config,
                                 std::shared_ptr<deployment::NotificationService> notifications,
                                 services::approvals::ApprovalsOptions options)
    : db_(std::move(db)), config_(std::move(config)), notifications_(std::move(notifications)) {
    // The map is moved into the lookup, so this class keeps no reference of its own.
    services::approvals::MsgStoreLookup lookup = [stores = std::move(msg_stores)](utils::Uuid id) {
        return store_of(stores, id);
    };
    registry_ = services::approvals::Approvals::create(std::move(executor), std::move(lookup), std::move(options));
}

asio::awaitable<bool> ApprovalsWiring::has_pending_for_processes(std::vector<utils::Uuid> process_ids) {
    // The registry answers directly; this is a coroutine because the hook's signature asks for
    // one.
    co_return registry_->has_pending_for(process_ids);
}

std::shared_ptr<executors::ExecutorApprovalService> ApprovalsWiring::executor_bridge(
    utils::Uuid execution_process_id) {
    // Captures the shared pointer and not `this`, so the notifier still works if it outlives this
    // object.
    services::approvals::Notifier notify = [notifications = notifications_](
                                               services::config::NotificationConfig settings, std::string title,
                                               std::string message) {
        return notify_through(notifications, std::move(settings), std::move(title), std::move(message));
    };
    return services::approvals::ExecutorApprovalBridge::create(registry_, db_, config_, execution_process_id,
                                                             std::move(notify));
}

}  // namespace orvanta::local_deployment
