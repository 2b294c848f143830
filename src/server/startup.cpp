#include "server/startup.hpp"

#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include "server/browser.hpp"
#include "server/error_reporting.hpp"
#include "server/http/limits.hpp"
#include "server/http/listener.hpp"
#include "server/port.hpp"
#include "server/routes/router.hpp"
#include "server/web_assets.hpp"
#include "db/custom_migrations.hpp"
#include "executors/async_queue.hpp"
#include "executors/process_group.hpp"
#include "local_deployment/local_deployment.hpp"
#include "services/config/config.hpp"
#include "services/git/libgit2.hpp"
#include "services/workflow/workflow_sync.hpp"
#include "utils/blocking.hpp"
#include "utils/env.hpp"
#include "utils/runtime.hpp"
#include "utils/assets.hpp"
#include "utils/log.hpp"
#include "utils/port_file.hpp"
#include "utils/process.hpp"
#include "utils/memory.hpp"
#include "utils/resident.hpp"

namespace orvanta::server {
namespace {

namespace asio = boost::asio;

// How long the server takes at most to stop once asked by a signal: a stop of every
// run at once (the interrupt's wait, then SIGINT, SIGTERM and SIGKILL with their
// graces) fits in it with room to spare.
constexpr auto kStopLimit = std::chrono::seconds(20);
// How long a stop that failed is tried again: a last try still fits in the limit.
constexpr auto kStopRetryLimit = std::chrono::seconds(15);
// How long a kill without graces looks again for what is left before the exit.
constexpr auto kKillNowLimit = std::chrono::seconds(2);

// How often the orphans the server adopted are looked for and reaped.
constexpr auto kOrphanReapInterval = std::chrono::seconds(1);

constexpr const char* kStoppedNotice = "The server was stopped while this ran";

[[noreturn]] void exit_for_signal(int sig) { utils::exit_flushing_logs(128 + sig); }

// What a stop that cannot wait does: SIGKILL to every terminal and to every run's
// group and processes, then the exit. Row ends are left to the next start.
[[noreturn]] void kill_everything_and_exit(const std::shared_ptr<local_deployment::LocalDeployment>& deployment,
                                           int sig) {
    deployment->pty().shutdown();
    deployment->local_container().executions().kill_all_now(kKillNowLimit);
    exit_for_signal(sig);
}

// Waits for the second signal: it skips the graces of the stop under way, not the
// killing.
void kill_on_next_signal(const std::shared_ptr<asio::signal_set>& signals,
                         std::shared_ptr<local_deployment::LocalDeployment> deployment) {
    signals->async_wait([signals, deployment](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        utils::logger("server::startup")->warn("Second signal {}: killing every run at once, then exiting", sig);
        kill_everything_and_exit(deployment, sig);
    });
}

// SIGINT, SIGTERM and SIGHUP stop the server: no run starts any more, every
// terminal and every run (agents, scripts, dev servers) ends as a stop ends it, each
// row's end written, then the server exits, within kStopLimit in any case (past it,
// what is left is killed). Whatever a crash or SIGKILL leaves is for the next
// start's recovery.
void stop_on_signal(asio::any_io_executor executor, std::shared_ptr<local_deployment::LocalDeployment> deployment) {
    auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([signals, deployment, executor](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        auto log = utils::logger("server::startup");
        log->info("Signal {}: stopping the server, ending its runs first", sig);
        kill_on_next_signal(signals, deployment);
        std::thread([sig, deployment] {
            std::this_thread::sleep_for(kStopLimit);
            utils::logger("server::startup")
                ->error("The runs did not end within {} seconds of the stop; killing what is left", kStopLimit.count());
            kill_everything_and_exit(deployment, sig);
        }).detach();
        auto stopping = [deployment, sig]() -> asio::awaitable<void> {
            // Terminals and runs end side by side: the stop takes the longer one's time.
            const auto ex = co_await asio::this_coro::executor;
            auto [ended_tx, ended_rx] = executors::one_shot<bool>(ex);
            auto terminals = [deployment, ended = std::move(ended_tx)]() mutable -> asio::awaitable<void> {
                co_await deployment->pty().stop_all();
                ended.send(true);
            };
            asio::co_spawn(ex, std::move(terminals), asio::detached);
            co_await deployment->local_container().executions().stop_all(kStoppedNotice, kStopRetryLimit);
            (void)co_await ended_rx.receive();
            utils::logger("server::startup")->info("Every run has ended; the server exits");
            exit_for_signal(sig);
        };
        asio::co_spawn(executor, std::move(stopping), asio::detached);
    });
}

// The error reporter as the deployment's error scope: the user and tags of later reports.
class ReporterScope final : public deployment::ErrorScope {
public:
    explicit ReporterScope(std::shared_ptr<ErrorReporter> reporter) : reporter_(std::move(reporter)) {}
    void set_user(const std::string& id) override { reporter_->set_user_id(id); }
    void set_tag(const std::string& key, const std::string& value) override { reporter_->set_tag(key, value); }
    void remove_tag(const std::string& key) override { reporter_->remove_tag(key); }

private:
    std::shared_ptr<ErrorReporter> reporter_;
};

// Warms the file-search cache of the most active projects; never fails.
asio::awaitable<void> warm_file_search(std::shared_ptr<const deployment::Deployment> deployment) {
    try {
        co_await deployment->warm_file_search_cache();
    } catch (const std::exception& e) {
        utils::logger("server::startup")->warn("Failed to warm file search cache: {}", e.what());
    }
}

// Once the start's own work has had its second, the code only it ran stops
// counting as the server's memory.
asio::awaitable<void> release_start_up_pages() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    auto release = [] { return utils::resident::release_program_pages(); };
    const std::size_t kib = co_await utils::spawn_blocking(std::move(release));
    utils::logger("server::startup")->debug("Let go of {} KiB of code pages the start-up mapped", kib);
}

// The built-in workflows, written at every start. Never fails: a failure is logged
// and the start goes on.
asio::awaitable<void> store_default_workflows(db::DbPool& pool) {
    std::optional<std::string> failure;
    try {
        co_await services::workflow::WorkflowSyncService::initialize_defaults(pool);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        utils::logger("server::startup")
            ->error("Failed to initialize default workflows, continuing server startup...: {}", *failure);
    }
}

// The start-up body: returns only by throwing a StartupError, or after the
// listener is serving.
asio::awaitable<void> start(std::shared_ptr<ErrorReporter> reporter) {
    auto log = utils::logger("server::startup");
    auto executor = co_await asio::this_coro::executor;

    try {
        (void)utils::assets::asset_dir();
    } catch (const std::exception& e) {
        throw StartupError(StartupError::Kind::Io, e.what());
    }

    std::shared_ptr<local_deployment::LocalDeployment> deployment;
    try {
        local_deployment::LocalDeploymentOptions options;
        options.app_version = ORVANTA_VERSION;
        options.hooks.error_scope = std::make_shared<ReporterScope>(reporter);
        options.defer_periodic_cleanup = true;
        // The images are cleaned up once the steps below are done: each of them
        // runs alone, the one after the one before.
        options.defer_image_cleanup = true;
        deployment = co_await local_deployment::LocalDeployment::create(executor, std::move(options));
    } catch (const std::exception& e) {
        throw StartupError(StartupError::Kind::Deployment, e.what());
    }

    // The routes are mounted beside the steps below: none of them is needed to build
    // them, and nothing is served before those steps are done.
    routes::RouterContext context;
    context.web_assets = [](std::string_view path) -> std::optional<routes::WebAsset> {
        if (const auto* asset = find_web_asset(path)) return routes::WebAsset{asset->path_view(), asset->bytes()};
        return std::nullopt;
    };
    context.anonymous_id = deployment->config()->read([](const services::config::Config& c) { return c.anonymous_id; });
    context.deployment = deployment;
    auto mounted = executors::one_shot<std::shared_ptr<http::Router>>(executor);
    asio::post(utils::blocking_pool(), [context, routes_tx = std::move(mounted.first)]() mutable {
        try {
            routes_tx.send(routes::router(context));
        } catch (const std::exception&) {
            // The sender goes unsent: the start mounts them again and meets the error itself.
        }
    });

    // A custom migration that failed is not recorded: it is tried again at the next
    // start, and this one goes on without it.
    std::optional<std::string> migration_failure;
    try {
        co_await db::CustomMigrationsRegistry::create().run_all(deployment->db().pool());
    } catch (const std::exception& e) {
        migration_failure = e.what();
    }
    if (migration_failure) log->error("Failed to run custom migrations: {}", *migration_failure);

    log->debug("Deployment ready, custom migrations run");
    co_await deployment->set_sentry_user_scope();

    try {
        // The tasks of the runs closed here are recounted once the listener is up:
        // until then every write turn goes to the steps below.
        co_await deployment->cleanup_orphan_executions(true);
        log->debug("Orphaned executions closed");
        co_await deployment->backfill_before_head_commits();
        log->debug("Before-run commits filled");
    } catch (const std::exception& e) {
        throw StartupError(StartupError::Kind::Deployment, e.what());
    }

    stop_on_signal(executor, deployment);
    deployment->start_pr_monitoring();
    deployment->hooks().analytics->track("session_start", utils::json::Json::object());
    co_await store_default_workflows(deployment->db().pool());
    log->debug("Workflows stored");
    asio::co_spawn(executor, warm_file_search(deployment), asio::detached);

    const auto configured = deployment->config()->read(
        [](const services::config::Config& c) { return c.preferred_backend_port; });
    auto source = port::resolve_port(utils::env::get("BACKEND_PORT"), configured);
    log->info("{}", source.description());

    const std::string host = utils::env::get("HOST").value_or("127.0.0.1");
    asio::ip::tcp::acceptor acceptor(executor);
    try {
        acceptor = port::bind_with_fallback(executor, host, source);
    } catch (const port::BindError& e) {
        throw StartupError(StartupError::Kind::Io, e.what());
    }
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) throw StartupError(StartupError::Kind::Io, ec.message());
    const std::uint16_t bound_port = local.port();

    try {
        co_await utils::port_file::write_port_file(bound_port);
    } catch (const std::exception& e) {
        log->warn("Failed to write port file: {}", e.what());
    }
    auto shared_config = deployment->config();
    asio::post(utils::blocking_pool(), [shared_config, bound_port] {
        services::config::persist_port_to_config(*shared_config, bound_port);
        try {
            shared_config->flush_start_save();
        } catch (const std::exception& e) {
            utils::logger("server::startup")->warn("Failed to flush the config file: {}", e.what());
        }
    });
    if (!local.address().is_loopback()) {
        log->warn("Listening on {}, which other machines can reach: the API has no authentication", host);
    }

    auto router = co_await mounted.second.receive();
    if (!router) router = routes::router(context);

    log->info("Server running on http://{}:{}", host, bound_port);
    if (!browser_open_disabled()) {
        log->info("Opening browser...");
        spawn_browser_open(bound_port);
    }
    http::AccessPolicy policy{local.address(), bound_port};
    http::ListenerOptions listener;
    // Connections run on loops of their own, apart from the runtime's shared workers.
    listener.connection_executor = [] { return utils::runtime::connection_loops().next(); };
    asio::co_spawn(executor, http::serve(std::move(acceptor), *router, policy, std::move(listener)), asio::detached);
    deployment->start_held_recounts(executor);
    // Its first pass may archive for a long time: it never holds back the listener.
    deployment->local_container().start_periodic_cleanup();
    deployment->start_image_cleanup();
    asio::co_spawn(executor, release_start_up_pages(), asio::detached);
}

// OpenSSL reads its configuration and loads its digests at the first hash of the
// process, which would otherwise be made inside a transaction of the start (the
// built-in workflows' checksums); done beside the steps before it instead.
std::thread load_digests_in_background() {
    return std::thread([] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        (void)EVP_Digest("", 0, digest, &length, EVP_sha256(), nullptr);
    });
}

}  // namespace

std::string StartupError::printed() const {
    const char* name = kind_ == Kind::Io ? "Io" : kind_ == Kind::Deployment ? "Deployment" : "Other";
    return std::string(name) + "(" + what() + ")";
}

int run_server() {
    utils::memory::limit_heaps();
    // libgit2's set-up overlaps everything before the first repository is opened.
    std::thread libgit2_setup = services::git::initialise_libgit2_in_background();
    std::thread digests_setup = load_digests_in_background();
    // A failed start ends here, destroying nothing: background work the start set
    // going (file-search warming, PR checks, analytics) still runs on the runtime
    // and logs, and must not meet a logger or anything else already taken down.
    const auto end_failed_start = [&libgit2_setup, &digests_setup]() {
        libgit2_setup.join();
        digests_setup.join();
        utils::exit_flushing_logs(1);
    };

    // A closed pipe is an error to handle where it happens, not a signal.
    executors::ignore_sigpipe();

    auto reporter = init_error_reporting_and_logging();
    if (!reporter) end_failed_start();
    // What a run starts stays the server's to find and end, whatever parents it loses;
    // the orphans that come to it are reaped.
    const bool subreaper = utils::process::become_child_subreaper();
    utils::process::start_orphan_reaper(utils::runtime::rt().executor(), kOrphanReapInterval);
    if (!subreaper) {
        utils::logger("server::startup")
            ->warn("Cannot become the subreaper of the runs: a process that leaves its run's session and "
                   "environment may outlive it");
    }

    std::optional<StartupError> failure;
    try {
        // Connections, agents' pipes and database files all take descriptors; the
        // soft limit is often far below what the system allows.
        (void)http::raise_descriptor_limit();

        // Everything runs on the one process-wide runtime; this thread only waits
        // for a start-up failure, since serving never ends by itself.
        std::promise<std::optional<StartupError>> outcome;
        auto done = outcome.get_future();
        asio::co_spawn(utils::runtime::rt().executor(), start(reporter), [&outcome](std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const StartupError& e) {
                outcome.set_value(e);
            } catch (const std::exception& e) {
                outcome.set_value(StartupError(StartupError::Kind::Other, e.what()));
            }
        });
        failure = done.get();
    } catch (const std::exception& e) {
        failure = StartupError(StartupError::Kind::Other, e.what());
    }
    reporter->flush();
    std::cerr << "Error: " << failure->printed() << "\n";
    end_failed_start();
    return 1;  // not reached
}

}  // namespace orvanta::server
