#pragma once

// The services the deployment reaches beyond executions, each behind a small
// interface with no behaviour of its own: the deployment's assembly sets every one
// to its real service (tests give their own stand-ins), and a deployment that
// lacks one refuses to start rather than run without it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/task.hpp"
#include "deployment/locked_map.hpp"
#include "executors/approvals.hpp"
#include "services/config/config.hpp"
#include "services/feedback/feedback_service.hpp"
#include "utils/json/error.hpp"
#include "utils/uuid.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::deployment {

using utils::Uuid;

/// Recomputes a task's status and required-action count in the background.
class TaskStatusRecalculator {
public:
    virtual ~TaskStatusRecalculator() = default;
    /// Starts the recalculation and returns at once; its failures never reach the caller.
    virtual void spawn_recalculation(Uuid task_id, std::string_view reason) = 0;
    /// Recalculates the tasks one after another, for a caller with many at once that
    /// should not take as many database connections; failures never reach the caller.
    /// Every recalculator says how: starting them all at once would break the promise.
    virtual boost::asio::awaitable<void> recalculate_in_turn(std::vector<Uuid> task_ids, std::string reason) = 0;
};

/// The tool-approval registry.
class Approvals {
public:
    virtual ~Approvals() = default;
    /// Whether a tool approval of one of these processes waits for the user.
    virtual boost::asio::awaitable<bool> has_pending_for_processes(std::vector<Uuid> process_ids) = 0;
    /// The approval service handed to the run of the process of an agent that asks
    /// before it uses a tool.
    virtual std::shared_ptr<executors::ExecutorApprovalService> executor_bridge(Uuid execution_process_id) = 0;
};

/// Sounds and desktop notifications; never fails towards its callers.
class NotificationService {
public:
    virtual ~NotificationService() = default;
    virtual boost::asio::awaitable<void> notify(services::config::NotificationConfig settings, std::string title,
                                                std::string message) = 0;
    /// The completion notice of a process that ended with nothing following it.
    virtual boost::asio::awaitable<void> notify_execution_halted(db::models::ExecutionContext context) = 0;
};

/// Usage analytics.
class AnalyticsService {
public:
    virtual ~AnalyticsService() = default;
    /// Sends the event in the background; never fails.
    virtual void track(std::string event, utils::json::Json properties) = 0;
    /// Tells the service again who the user is, read anew from the stored cloud token; never fails.
    virtual void identify(utils::json::Json traits) { (void)traits; }
};

/// The image store.
class ImageService {
public:
    virtual ~ImageService() = default;
    /// The prompt with image links into the worktree's image folder made absolute.
    virtual std::string canonicalise_image_paths(std::string prompt, const std::filesystem::path& worktree) = 0;
    /// Copies the task's images into the worktree. Throws the image error.
    virtual boost::asio::awaitable<void> copy_task_images_to_worktree(std::filesystem::path worktree, Uuid task_id) = 0;
    /// Copies the follow-up's images into the worktree. Throws the image error.
    virtual boost::asio::awaitable<void> copy_follow_up_images(std::filesystem::path worktree,
                                                               std::vector<Uuid> image_ids) = 0;
    /// Deletes stored images no task refers to; logs its own failures.
    virtual boost::asio::awaitable<void> delete_orphaned_images() = 0;
};

using PlanStepStatus = utils::workflow::PlanStepStatus;
using PlanStep = utils::workflow::PlanStep;

/// Workflow tasks: reading a plan and starting its steps.
class WorkflowTaskService {
public:
    virtual ~WorkflowTaskService() = default;
    /// The steps of a plan text in file order; throws on a malformed plan.
    virtual std::vector<PlanStep> parse_plan(std::string_view plan_text) = 0;
    /// The steps of the task's plan in `worktree`, each status following its chat's
    /// processes and approvals; none when there is no plan file. Throws when the plan
    /// cannot be located, read or parsed.
    virtual boost::asio::awaitable<std::optional<std::vector<PlanStep>>> plan_with_status(
        Uuid task_id, std::filesystem::path worktree) = 0;
    /// Starts the step in a new chat of the task and records the chat in the plan.
    /// Throws on failure.
    virtual boost::asio::awaitable<void> start_step(db::models::Task task, PlanStep step,
                                                    db::models::ExecutionContext from) = 0;
};

/// What archiving one task of a batch came to.
struct ArchiveOutcome {
    /// The number of subtasks archived with it, when it was archived.
    std::size_t subtasks = 0;
    /// Why it failed, when it did.
    std::optional<std::string> error;
};

/// Archiving of tasks (and their subtask trees).
class TaskArchiver {
public:
    virtual ~TaskArchiver() = default;
    /// Archives the task; the number of subtasks archived with it. Throws on failure.
    virtual boost::asio::awaitable<std::size_t> archive_task(db::models::Task task) = 0;
    /// Archives the tasks as archive_task does each, in order: one outcome per task.
    /// Throws when none was archived. By default one task after the other.
    virtual boost::asio::awaitable<std::vector<ArchiveOutcome>> archive_tasks(std::vector<db::models::Task> tasks);
};

/// The error-reporting scope.
class ErrorScope {
public:
    virtual ~ErrorScope() = default;
    virtual void set_user(const std::string& id) = 0;
    virtual void set_tag(const std::string& key, const std::string& value) = 0;
    virtual void remove_tag(const std::string& key) = 0;
};

/// A git repository found in the user's common project folders.
struct FoundRepository {
    std::string name;
    std::filesystem::path path;
};

/// The search of the user's project folders for repositories.
class RepositoryFinder {
public:
    virtual ~RepositoryFinder() = default;
    /// Throws when the search fails or runs past `hard_time_limit`.
    virtual boost::asio::awaitable<std::vector<FoundRepository>> list_common_git_repos(
        std::optional<std::size_t> max_depth, std::chrono::milliseconds time_limit,
        std::chrono::milliseconds hard_time_limit) = 0;
};

/// Database change events.
class EventService {
public:
    virtual ~EventService() = default;
    /// The step run on every connection of the deployment's database so that its
    /// changes become events in `store`.
    virtual db::AfterConnect create_hook(MsgStorePtr store, std::shared_ptr<std::atomic<std::uint64_t>> entry_counter,
                                         db::DatabaseService plain_db) = 0;
};

/// Counts of one workflow synchronisation.
struct WorkflowSyncCounts {
    std::size_t added = 0;
    std::size_t updated = 0;
    std::size_t removed = 0;
};

/// Synchronisation of the workflow folders into the database.
class WorkflowSync {
public:
    virtual ~WorkflowSync() = default;
    /// Throws when the project list cannot be read.
    virtual boost::asio::awaitable<WorkflowSyncCounts> sync_all(db::DatabaseService db) = 0;
};

/// The project file-search cache.
class FileSearchCache {
public:
    virtual ~FileSearchCache() = default;
    /// Fills the cache for the most active projects in the background; never fails.
    virtual boost::asio::awaitable<void> warm_most_active(db::DatabaseService db) = 0;
};

/// The monitor that follows open pull requests.
class PrMonitor {
public:
    virtual ~PrMonitor() = default;
    /// Starts the monitor's loop (detached).
    virtual void start(db::DatabaseService db, std::shared_ptr<services::config::SharedConfig> config) = 0;
};

/// A refusal from GitHub. The three access kinds are told apart because the
/// browser answers them with a sign-in prompt; every other failure is `Other`.
class GitHubError : public std::runtime_error {
public:
    enum class Kind { TokenInvalid, InsufficientPermissions, RepoNotFoundOrNoAccess, Other };
    GitHubError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// What a pull request is opened with.
struct PullRequestRequest {
    std::string title;
    std::optional<std::string> body;
    std::string head_branch;
    std::string base_branch;
};

/// A pull request GitHub accepted.
struct CreatedPullRequest {
    std::int64_t number = 0;
    std::string url;
};

/// The GitHub API as the chat routes need it.
class GitHubClient {
public:
    virtual ~GitHubClient() = default;
    /// One authenticated request for the signed-in user. Throws GitHubError.
    virtual boost::asio::awaitable<void> check_token(std::string token) = 0;
    /// Opens the pull request (retrying as the client sees fit). Throws GitHubError.
    virtual boost::asio::awaitable<CreatedPullRequest> create_pr(std::string token, std::string owner,
                                                                 std::string repo, PullRequestRequest request) = 0;
    /// The kind of a failed push, read from git's error text.
    virtual GitHubError::Kind classify_push_failure(const std::string& git_error) const {
        (void)git_error;
        return GitHubError::Kind::Other;
    }
};

/// Every neighbouring service of the deployment. All are required but the error
/// scope: the deployment sets each one the caller left unset.
struct DeploymentHooks {
    std::shared_ptr<TaskStatusRecalculator> task_status;
    std::shared_ptr<Approvals> approvals;
    std::shared_ptr<NotificationService> notifications;
    std::shared_ptr<AnalyticsService> analytics;
    std::shared_ptr<ImageService> images;
    std::shared_ptr<WorkflowTaskService> workflow_tasks;
    std::shared_ptr<TaskArchiver> archiver;
    /// Optional: the error reporter belongs to the program that runs the deployment
    /// (the server sets it); without one there are no reports to give a user or tags.
    std::shared_ptr<ErrorScope> error_scope;
    std::shared_ptr<RepositoryFinder> repository_finder;
    std::shared_ptr<EventService> events;
    std::shared_ptr<WorkflowSync> workflow_sync;
    std::shared_ptr<FileSearchCache> file_search;
    std::shared_ptr<PrMonitor> pr_monitor;
    std::shared_ptr<GitHubClient> github;
    /// The feedback webhook's sender.
    std::shared_ptr<services::feedback::FeedbackService> feedback;

    /// The names of the required entries that are unset, in declaration order.
    std::vector<std::string_view> missing() const;
    /// Throws DeploymentError (Other) naming every required entry that is unset.
    void require_complete() const;
};

}  // namespace orvanta::deployment
