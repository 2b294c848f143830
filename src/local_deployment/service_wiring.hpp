/*
 * Adapts three concrete services to the interfaces that the deployment calls, so that its callers
 * depend on the hooks alone. Each adapter is given what it needs at construction and keeps no
 * other state. They differ in ownership: notifications share their service and config with other
 * holders, analytics holds its service by value, and the database events keep just an executor.
 */
#pragma once

// The notification, analytics and database-event services behind the deployment's hooks.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "deployment/hooks.hpp"
#include "services/analytics/analytics_service.hpp"
#include "services/config/config.hpp"
#include "services/notifications/notification_service.hpp"

namespace orvanta::local_deployment {

class NotificationWiring final : public deployment::NotificationService {
public:
    // Neither pointer may be null: the calls dereference them without a check.
    NotificationWiring(std::shared_ptr<services::notifications::NotificationService> service,
                       std::shared_ptr<services::config::SharedConfig> config)
        : service_(std::move(service)), config_(std::move(config)) {}

    boost::asio::awaitable<void> notify(services::config::NotificationConfig settings, std::string title,
                                        std::string message) override;
    boost::asio::awaitable<void> notify_execution_halted(db::models::ExecutionContext context) override;

private:
    std::shared_ptr<services::notifications::NotificationService> service_;
    // The shared config itself, not a snapshot: it is handed to the service anew with each halted
    // run.
    std::shared_ptr<services::config::SharedConfig> config_;
};

class AnalyticsWiring final : public deployment::AnalyticsService {
public:
    explicit AnalyticsWiring(services::analytics::AnalyticsService service) : service_(std::move(service)) {}
    void track(std::string event, utils::json::Json properties) override;
    void identify(utils::json::Json traits) override;
    // The reference points into this object, so it must not outlive the wiring.
    services::analytics::AnalyticsService& service() { return service_; }

private:
    services::analytics::AnalyticsService service_;
};

/// The change hook of the event service on every connection of the deployment's
/// database, its handlers running on `executor`.
class EventServiceWiring final : public deployment::EventService {
public:
    explicit EventServiceWiring(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // `plain_db` is passed on to the event service along with the store and the counter; nothing
    // of them is kept here.
    db::AfterConnect create_hook(deployment::MsgStorePtr store,
                                 std::shared_ptr<std::atomic<std::uint64_t>> entry_counter,
                                 db::DatabaseService plain_db) override;

private:
    boost::asio::any_io_executor executor_;
};

}  // namespace orvanta::local_deployment
