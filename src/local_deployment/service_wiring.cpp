/*
 * Forwards the deployment's hook calls to the concrete services, adding what a hook's signature
 * lacks: the shared config for a halted run, the executor for the database hook.
 */
#include "local_deployment/service_wiring.hpp"

#include "services/events/event_service.hpp"

namespace orvanta::local_deployment {

boost::asio::awaitable<void> NotificationWiring::notify(services::config::NotificationConfig settings,
                                                        std::string title, std::string message) {
    // The by-value parameters live in this coroutine's frame, so `settings` stays valid until the
    // awaited call finishes.
    co_await service_->notify(settings, std::move(title), std::move(message));
}

boost::asio::awaitable<void> NotificationWiring::notify_execution_halted(db::models::ExecutionContext context) {
    co_await service_->notify_execution_halted(*config_, std::move(context));
}

void AnalyticsWiring::track(std::string event, utils::json::Json properties) {
    service_.track(std::move(event), std::move(properties));
}

void AnalyticsWiring::identify(utils::json::Json traits) { service_.identify(std::move(traits)); }

db::AfterConnect EventServiceWiring::create_hook(deployment::MsgStorePtr store,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> entry_counter,
                                                 db::DatabaseService plain_db) {
    // `executor_` is copied while the arguments are moved on, so another hook can be made from the
    // same object.
    return services::events::EventService::create_hook(std::move(store), std::move(entry_counter),
                                                       std::move(plain_db), executor_);
}

}  // namespace orvanta::local_deployment
