#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "deployment/container_service.hpp"
#include "deployment/deployment_error.hpp"
#include "deployment/hooks.hpp"
#include "deployment/locked_map.hpp"
#include "services/config/config.hpp"
#include "services/git.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::deployment {

/// The application context that start-up builds once and every request handler
/// and background task reaches the services through. The accessors are plain
/// reads; the operations below them are built on the accessors.
class Deployment {
public:
    virtual ~Deployment() = default;

    virtual const std::shared_ptr<services::config::SharedConfig>& config() const = 0;
    virtual const db::DatabaseService& db() const = 0;
    virtual const std::shared_ptr<MsgStoreMap>& msg_stores() const = 0;
    /// The store that the event service fills from database changes.
    virtual const MsgStorePtr& events_msg_store() const = 0;
    virtual const std::shared_ptr<std::atomic<std::uint64_t>>& event_entry_counter() const = 0;
    virtual ContainerService& container() const = 0;
    virtual const services::GitService& git() const = 0;
    virtual const DeploymentHooks& hooks() const = 0;

    /// Every change event kept by the event store, then the live ones. Never fails.
    utils::msg_store::LogStream stream_events() const;

    /// Tells the error reporter who the user is (the anonymous id, and the cloud
    /// account's user id when signed in). Never fails.
    boost::asio::awaitable<void> set_sentry_user_scope() const;

    /// Registers up to three repositories of the user's project folders as projects
    /// when there are none. Never fails; every failure is logged.
    boost::asio::awaitable<void> trigger_auto_project_setup() const;

    /// Start-up: has what still runs of processes left "running" by an earlier run
    /// ended (in the background; new starts wait for it) and stores the log lines it
    /// kept on disk (ContainerService::recover_interrupted_executions), then marks those processes "failed" (with
    /// the worktree's HEAD as their after-run commit) and releases follow-up drafts
    /// left "sending", all in one transaction, then notes the restart in each closed
    /// process's log (in one more, or one by one when that fails). The tasks of the
    /// closed processes are recounted in the background, one after another; with
    /// `hold_recounts` they are kept until start_held_recounts().
    /// Throws DeploymentError when the first query fails.
    boost::asio::awaitable<void> cleanup_orphan_executions(bool hold_recounts = false) const;

    /// Start-up: starts the recounts that cleanup_orphan_executions(true) kept, in the
    /// background on `executor`, so that they take no write turn from the steps before
    /// the listener. Does nothing when none are kept.
    void start_held_recounts(const boost::asio::any_io_executor& executor) const;

    /// Start-up: fills the before-run commit of processes that have only an after-run
    /// commit. Throws DeploymentError when the first query fails.
    boost::asio::awaitable<void> backfill_before_head_commits() const;

    /// Start-up: starts the pull-request monitor.
    void start_pr_monitoring() const { hooks().pr_monitor->start(db(), config()); }

    /// Start-up: warms the file-search cache (run it detached).
    boost::asio::awaitable<void> warm_file_search_cache() const { co_await hooks().file_search->warm_most_active(db()); }

private:
    void start_recounts(const boost::asio::any_io_executor& executor, std::vector<utils::Uuid> tasks) const;

    mutable std::mutex held_recounts_mu_;
    mutable std::vector<utils::Uuid> held_recounts_;
};

}  // namespace orvanta::deployment
