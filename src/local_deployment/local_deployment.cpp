#include "local_deployment/local_deployment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "executors/profile.hpp"
#include "local_deployment/approvals_wiring.hpp"
#include "local_deployment/file_wiring.hpp"
#include "local_deployment/github_wiring.hpp"
#include "local_deployment/service_wiring.hpp"
#include "local_deployment/task_wiring.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using deployment::DeploymentError;

namespace {

auto log() { return utils::logger("local_deployment"); }

std::optional<executors::ExecutorProfileId> recommended_profile() {
    try {
        return executors::ExecutorConfigs::get_cached().get_recommended_executor_profile();
    } catch (const std::exception&) {
        return std::nullopt;  // no agent is available: the configured profile stays
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<LocalDeployment>> LocalDeployment::create(asio::any_io_executor executor,
                                                                        LocalDeploymentOptions options) {
    std::shared_ptr<LocalDeployment> d(new LocalDeployment());
    // Every service the caller left unset is the real one.
    d->hooks_ = options.hooks;
    d->file_search_ = services::files::FileSearchCache::create(executor, d->git_);
    if (!options.hooks.file_search) d->hooks_.file_search = std::make_shared<FileSearchWiring>(d->file_search_);
    if (!options.hooks.repository_finder) d->hooks_.repository_finder = std::make_shared<RepositoryFinderWiring>();
    d->github_settings_ = options.github;
    d->auth_ = services::auth::AuthService(options.github);
    if (!options.hooks.github) d->hooks_.github = std::make_shared<GitHubClientWiring>(options.github);
    if (!options.hooks.pr_monitor) d->hooks_.pr_monitor = std::make_shared<PrMonitorWiring>(executor, options.github);

    // Configuration: loaded (or the defaults), prepared and written back on every start.
    std::filesystem::path config_path = options.config_path;
    try {
        if (config_path.empty()) config_path = utils::assets::config_path();
        const std::string version = options.app_version;
        d->config_ = co_await utils::spawn_blocking(
            [&] { return services::config::initialize_config(config_path, version, &recommended_profile); });
    } catch (...) {
        deployment::rethrow_as_deployment_error(DeploymentError::Kind::Config);
    }

    if (!options.hooks.notifications) {
        services::notifications::PlatformLayers layers;
        if (options.notification_layers) {
            layers = *options.notification_layers;
        } else {
            auto launcher = std::make_shared<services::notifications::ProcessLauncher>();
            layers = services::notifications::platform_layers(options.notification_commands, std::move(launcher));
        }
        auto service = std::make_shared<services::notifications::NotificationService>(std::move(layers.player),
                                                                                       std::move(layers.notifier));
        d->hooks_.notifications = std::make_shared<NotificationWiring>(std::move(service), d->config_);
    }
    if (!options.hooks.analytics) {
        d->hooks_.analytics = std::make_shared<AnalyticsWiring>(
            services::analytics::AnalyticsService(executor, options.analytics, d->config_));
    }

    if (!options.hooks.feedback) {
        d->hooks_.feedback = std::make_shared<services::feedback::FeedbackService>(
            services::feedback::FeedbackService::webhook_url_from_env());
    }

    d->msg_stores_ = std::make_shared<deployment::MsgStoreMap>();
    d->events_store_ = std::make_shared<utils::msg_store::MsgStore>();
    d->event_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!options.hooks.events) d->hooks_.events = std::make_shared<EventServiceWiring>(executor);

    log()->debug("Configuration and services ready");
    // The database, opened and migrated plainly, then again with the change hook on
    // every connection; the hooked one is the deployment's (a stand-in event
    // service may give no hook). The hooked pool takes over the plain one's
    // connection, migrations checked and schema read; the plain one opens its own
    // at its first look-up.
    std::filesystem::path db_path = options.database_path;
    try {
        if (db_path.empty()) db_path = db::DatabaseService::default_path();
        // The plain pool serves the change handlers' look-ups: one transaction of many
        // rows starts as many handlers at once, and a pool keeps the connections and
        // threads of its largest burst.
        db::PoolOptions lookups;
        lookups.max_connections = 4;
        auto plain = co_await utils::spawn_blocking([&] { return db::DatabaseService::open(db_path, {}, lookups); });
        auto hook = d->hooks_.events->create_hook(d->events_store_, d->event_counter_, plain);
        if (hook) {
            d->db_ = co_await utils::spawn_blocking([&] { return plain.open_beside(hook); });
        } else {
            d->db_ = plain;
        }
    } catch (...) {
        deployment::rethrow_as_deployment_error(DeploymentError::Kind::Database);
    }

    log()->debug("Database opened");
    try {
        d->image_store_ =
            std::make_shared<services::files::ImageStore>(services::files::ImageStore::in_cache_dir(d->db_));
    } catch (...) {
        deployment::rethrow_as_deployment_error(DeploymentError::Kind::Image);
    }
    if (!options.hooks.images) d->hooks_.images = std::make_shared<ImageStoreWiring>(d->image_store_);
    d->file_service_ = std::make_shared<services::files::FileService>(d->db_, d->image_store_->images_dir());

    d->executor_ = executor;
    if (!options.defer_image_cleanup) d->start_image_cleanup();

    auto approvals = std::make_shared<ApprovalsWiring>(executor, d->msg_stores_, d->db_, d->config_,
                                                       d->hooks_.notifications, std::move(options.approvals));
    d->approvals_ = approvals->registry();
    if (!options.hooks.approvals) d->hooks_.approvals = std::move(approvals);

    // The container service comes first, then the task services that drive it, which
    // answer the task hooks the caller left unset; the container takes the completed
    // hooks before anything runs.
    d->container_ =
        std::make_shared<LocalContainerService>(executor, d->db_, d->msg_stores_, d->config_, options.timings);
    d->container_access_ =
        install_task_hooks(d->hooks_, options.hooks, executor, d->db_, d->config_, d->events_store_, d->container_);
    d->container_->attach_hooks(d->hooks_);
    // A run that ends takes its unanswered approvals with it: nobody is left to act on an answer.
    d->container_->on_run_ended([approvals = d->approvals_](utils::Uuid id) { approvals->end_for_process(id); });
    d->pty_ = std::make_shared<services::terminal::PtyManager>(executor, d->db_.shared_pool());
    d->container_->bind_terminals(d->pty_);
    co_await d->container_->spawn_worktree_cleanup(!options.defer_periodic_cleanup);

    co_await d->sync_workflows();
    co_return d;
}

void LocalDeployment::start_image_cleanup() const {
    asio::co_spawn(executor_, [images = hooks_.images]() -> asio::awaitable<void> {
        try {
            co_await images->delete_orphaned_images();
        } catch (const std::exception& e) {
            log()->error("Failed to clean up orphaned images: {}", e.what());
        }
    }, asio::detached);
}

asio::awaitable<void> LocalDeployment::sync_workflows() const {
    std::optional<std::string> sync_error;
    deployment::WorkflowSyncCounts counts;
    try {
        auto db = db_;
        counts = co_await hooks_.workflow_sync->sync_all(std::move(db));
    } catch (const std::exception& e) {
        sync_error = e.what();
    }
    if (sync_error) {
        log()->warn("Failed to sync custom workflows: {}", *sync_error);
    } else if (counts.added != 0 || counts.updated != 0 || counts.removed != 0) {
        log()->info("Workflow sync completed: {} added, {} updated, {} removed", counts.added, counts.updated,
                    counts.removed);
    }
}

LocalDeployment::~LocalDeployment() {
    if (file_search_) file_search_->shutdown();
    // Their shells lead sessions of their own and would outlive the deployment.
    if (pty_) pty_->shutdown();
}

}  // namespace orvanta::local_deployment
