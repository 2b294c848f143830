#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "deployment/deployment.hpp"
#include "deployment/hooks.hpp"
#include "local_deployment/container.hpp"
#include "services/analytics/analytics_service.hpp"
#include "services/approvals/approvals.hpp"
#include "services/auth/auth_service.hpp"
#include "services/config/config.hpp"
#include "services/files/file_search.hpp"
#include "services/files/file_service.hpp"
#include "services/files/image_store.hpp"
#include "services/git.hpp"
#include "services/notifications/notification_service.hpp"
#include "services/task/container_access.hpp"
#include "services/terminal/pty_manager.hpp"

namespace orvanta::local_deployment {

/// What the assembly may be given instead of its defaults.
struct LocalDeploymentOptions {
    /// The program's version, recorded in the configuration (release notes).
    std::string app_version;
    /// The configuration file; `utils::assets::config_path()` when empty.
    std::filesystem::path config_path;
    /// The database file; `db::DatabaseService::default_path()` when empty.
    std::filesystem::path database_path;
    /// The neighbouring services; each one left unset is the real service.
    deployment::DeploymentHooks hooks;
    ContainerTimings timings;
    /// Leaves the periodic clean-up loop for the caller to start
    /// (`LocalContainerService::start_periodic_cleanup`), once it serves.
    bool defer_periodic_cleanup = false;
    /// Leaves the removal of orphaned images for the caller to start
    /// (`LocalDeployment::start_image_cleanup`), once its own steps are done.
    bool defer_image_cleanup = false;
    /// The sound player and desktop notifier; the platform's own when unset.
    std::optional<services::notifications::PlatformLayers> notification_layers;
    /// The programs the platform's player and notifier start.
    services::notifications::PlatformCommands notification_commands;
    /// The analytics service's key and address; none sends nothing.
    std::optional<services::analytics::AnalyticsConfig> analytics = services::analytics::AnalyticsConfig::from_env();
    /// The approval registry's timings.
    services::approvals::ApprovalsOptions approvals;
    /// Where GitHub is reached.
    services::github::GitHubSettings github = services::github::GitHubSettings::from_environment();
};

/// The deployment of this machine: built once at start-up, it owns the
/// configuration, the database, the message stores and the container service.
/// Shared by reference; copies of the pointer are cheap.
class LocalDeployment final : public deployment::Deployment {
public:
    /// Builds the deployment in its fixed order: configuration loaded, prepared and
    /// saved; stores; database opened and migrated (again with the change hook when
    /// the event service gives one); images; approvals; container service, then the
    /// task services over it; the start-up clean-up passes and the periodic clean-up
    /// loop; workflow synchronisation.
    /// Background work runs on `executor`. Throws DeploymentError (Config when the
    /// configuration cannot be written, Database when the database cannot be opened
    /// or migrated); every other failure is logged.
    static boost::asio::awaitable<std::shared_ptr<LocalDeployment>> create(boost::asio::any_io_executor executor,
                                                                          LocalDeploymentOptions options = {});

    const std::shared_ptr<services::config::SharedConfig>& config() const override { return config_; }
    const db::DatabaseService& db() const override { return db_; }
    const std::shared_ptr<deployment::MsgStoreMap>& msg_stores() const override { return msg_stores_; }
    const deployment::MsgStorePtr& events_msg_store() const override { return events_store_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& event_entry_counter() const override { return event_counter_; }
    deployment::ContainerService& container() const override { return *container_; }
    const services::GitService& git() const override { return git_; }
    const deployment::DeploymentHooks& hooks() const override { return hooks_; }

    /// Mirrors the workflow folders of the user and of every project into the
    /// database. Never fails: a failure is logged.
    boost::asio::awaitable<void> sync_workflows() const;

    /// Starts the removal of the stored images no row refers to, in the background;
    /// its failure is logged.
    void start_image_cleanup() const;

    /// The container service with its local operations.
    LocalContainerService& local_container() const { return *container_; }
    const std::shared_ptr<LocalContainerService>& container_ptr() const { return container_; }
    /// The live interactive terminals.
    services::terminal::PtyManager& pty() const { return *pty_; }
    /// The task services' view of the container service.
    const std::shared_ptr<services::task::ContainerAccess>& container_access() const { return container_access_; }
    /// The registry of tool approvals waiting for the user (the approvals hook asks
    /// it unless the caller gave its own).
    const std::shared_ptr<services::approvals::Approvals>& approvals() const { return approvals_; }

    /// The file services behind the file, image and search routes.
    const std::shared_ptr<services::files::ImageStore>& image_store() const { return image_store_; }
    const std::shared_ptr<services::files::FileSearchCache>& file_search_cache() const { return file_search_; }
    const std::shared_ptr<services::files::FileService>& file_service() const { return file_service_; }
    /// The GitHub device-flow sign-in, one pending flow for the process.
    const services::auth::AuthService& auth() const { return auth_; }
    const services::github::GitHubSettings& github_settings() const { return github_settings_; }

    ~LocalDeployment() override;

private:
    LocalDeployment() = default;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<services::config::SharedConfig> config_;
    db::DatabaseService db_;
    std::shared_ptr<deployment::MsgStoreMap> msg_stores_;
    deployment::MsgStorePtr events_store_;
    std::shared_ptr<std::atomic<std::uint64_t>> event_counter_;
    std::shared_ptr<LocalContainerService> container_;
    std::shared_ptr<services::task::ContainerAccess> container_access_;
    std::shared_ptr<services::approvals::Approvals> approvals_;
    services::GitService git_;
    deployment::DeploymentHooks hooks_;
    std::shared_ptr<services::files::ImageStore> image_store_;
    std::shared_ptr<services::files::FileSearchCache> file_search_;
    std::shared_ptr<services::files::FileService> file_service_;
    std::shared_ptr<services::terminal::PtyManager> pty_;
    services::github::GitHubSettings github_settings_;
    services::auth::AuthService auth_{services::github::GitHubSettings{}};
};

}  // namespace orvanta::local_deployment
