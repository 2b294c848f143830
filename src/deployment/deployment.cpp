#include "deployment/deployment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/project.hpp"
#include "utils/blocking.hpp"
#include "utils/env.hpp"
#include "utils/jwt.hpp"
#include "utils/log.hpp"
#include "utils/log_msg.hpp"
#include "utils/text.hpp"

namespace orvanta::deployment {

namespace asio = boost::asio;
using db::models::ExecutionProcess;

namespace {

// What a run left going by an earlier server process says once this one has ended it.
constexpr std::string_view kRestartNotice = "The server restarted while this run was going, so the run was ended.";

auto log() { return utils::logger("deployment"); }

constexpr std::size_t kAutoSetupMaxRepos = 3;

}  // namespace

utils::msg_store::LogStream Deployment::stream_events() const { return events_msg_store()->history_plus_stream(); }

asio::awaitable<void> Deployment::set_sentry_user_scope() const {
    const auto& scope = hooks().error_scope;
    // Read and apply under the configuration's read lock, so that the last call wins.
    config()->read([&](const services::config::Config& c) {
        std::optional<std::string> user_id;
        if (auto token = c.cloud.get_access_token()) user_id = utils::jwt::extract_user_id_from_jwt(*token);
        if (!scope) return;  // no error reporter runs the deployment
        scope->set_user(c.anonymous_id);
        scope->set_tag("anonymous_id", c.anonymous_id);
        if (user_id) scope->set_tag("user_id", *user_id);
        else scope->remove_tag("user_id");
    });
    co_return;
}

asio::awaitable<void> Deployment::trigger_auto_project_setup() const {
    if (auto v = utils::env::get("DISABLE_AUTO_PROJECT_SETUP"); v && utils::text::ascii_lower(*v) == "true") {
        log()->info("Auto project setup disabled via DISABLE_AUTO_PROJECT_SETUP=true");
        co_return;
    }
    std::int64_t count = 0;
    try {
        count = co_await db::models::Project::count(db().pool());
    } catch (const std::exception& e) {
        // An unreadable count does not stop the set-up.
        log()->warn("Failed to count projects before the automatic set-up: {}", e.what());
        count = 0;
    }
    if (count > 0) co_return;
    const auto& finder = hooks().repository_finder;
    std::vector<FoundRepository> repos;
    try {
        repos = co_await finder->list_common_git_repos(3, std::chrono::milliseconds(800),
                                                       std::chrono::milliseconds(1000));
    } catch (const std::exception& e) {
        log()->warn("Failed to find repositories for the automatic project set-up: {}", e.what());
        co_return;
    }
    if (repos.size() > kAutoSetupMaxRepos) repos.resize(kAutoSetupMaxRepos);
    const auto& git_service = git();
    for (const auto& repo : repos) {
        std::optional<std::string> branch_error;
        try {
            co_await utils::spawn_blocking([&] { git_service.ensure_main_branch_exists(repo.path); });
        } catch (const std::exception& e) {
            branch_error = e.what();
        }
        if (branch_error) {
            log()->error("Failed to ensure main branch exists: {}", *branch_error);
            continue;
        }
        db::models::CreateProject data;
        data.name = repo.name;
        data.icon = std::string(db::models::DEFAULT_PROJECT_ICON);
        data.git_repo_path = utils::text::from_utf8_lossy(repo.path.native());
        data.rule_folders = std::string(db::models::DEFAULT_RULE_FOLDERS);
        data.always_included_rules = std::string(db::models::DEFAULT_ALWAYS_INCLUDED_RULES);
        try {
            co_await db::models::Project::create(db().pool(), std::move(data), utils::Uuid::new_v4());
            log()->info("Auto-created project '{}' from {}", repo.name, repo.path.string());
        } catch (const std::exception& e) {
            log()->warn("Failed to auto-create project '{}': {}", repo.name, e.what());
        }
    }
}

asio::awaitable<void> Deployment::cleanup_orphan_executions(bool hold_recounts) const {
    auto& pool = db().pool();
    // Agents of the earlier run may outlive it: the list of them is read before their
    // rows are closed, and nothing new starts in their worktrees until they are gone.
    co_await container().recover_interrupted_executions();
    log()->debug("Interrupted executions recovered");
    std::vector<db::models::OrphanedProcess> orphans;
    try {
        orphans = co_await ExecutionProcess::find_orphaned(pool);
    } catch (...) {
        rethrow_as_deployment_error(DeploymentError::Kind::Database);
    }
    for (const auto& p : orphans) log()->info("Found orphaned execution process {} for chat {}", p.id, p.chat_id);

    // Each worktree's HEAD becomes its process's after-run commit (a convenience:
    // a folder that is gone or no repository leaves it empty).
    const auto& git_service = git();
    auto read_heads = [&orphans, &git_service] {
        std::vector<std::optional<std::string>> heads(orphans.size());
        for (std::size_t i = 0; i < orphans.size(); ++i) {
            if (!orphans[i].container_ref) continue;
            try {
                heads[i] = git_service.get_head_info(std::filesystem::path(*orphans[i].container_ref)).oid;
            } catch (const std::exception& e) {
                log()->debug("No commit recorded for orphaned execution process {}: {}", orphans[i].id, e.what());
            }
        }
        return heads;
    };
    std::vector<std::optional<std::string>> heads;
    if (!orphans.empty()) heads = co_await utils::spawn_blocking(std::move(read_heads));
    log()->debug("Heads of {} orphaned execution(s) read", orphans.size());

    // Every row in one transaction: one write to the disk, however many there are.
    // No send can be in progress at start-up either: a draft left "sending" by an
    // earlier run goes back to the queue instead of never being sent.
    const auto completed_at = utils::DateTime::now();
    auto close_all = [&orphans, &heads, completed_at](db::sqlite::Connection& c) {
        // The commit does not wait for the disk: rows a power cut takes back still say
        // "running" and are closed again at the next start, and the restart notices
        // appended next, which do wait, take these rows to the disk with them.
        const db::sqlite::UnsyncedCommits unsynced(c);
        db::sqlite::Transaction tx(c, db::sqlite::Transaction::Mode::Immediate);
        for (std::size_t i = 0; i < orphans.size(); ++i) {
            ExecutionProcess::close_orphaned(c, orphans[i].id, completed_at, heads[i]);
        }
        const auto released = db::models::FollowUpDraft::release_all_sending(c);
        tx.commit();
        return released;
    };
    std::optional<std::string> failure;
    std::int64_t released = 0;
    try {
        released = co_await pool.run(std::move(close_all));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        for (const auto& p : orphans) {
            log()->error("Failed to update orphaned execution process {} status: {}", p.id, *failure);
        }
        log()->error("Failed to release follow-up drafts left sending: {}", *failure);
        co_return;
    }
    // The run's conversation says why it failed, live and rebuilt alike: the notice is
    // a line of its stored log, after whatever the spill gave back. All of them go in
    // one transaction, one wait for the disk; should it fail, each is tried alone, so
    // that one log that cannot take it keeps none of the others back.
    const std::string notice_line =
        utils::log_msg::LogMsg(utils::log_msg::notice_message({utils::log_msg::Notice::Kind::Error,
                                                               completed_at.to_rfc3339(), std::string(kRestartNotice)}))
            .to_stored_line();
    auto note_all = [&orphans, &notice_line](db::sqlite::Connection& c) {
        db::sqlite::Transaction tx(c, db::sqlite::Transaction::Mode::Immediate);
        for (const auto& p : orphans) db::models::ExecutionProcessLogs::append_log_line(c, p.id, notice_line);
        tx.commit();
    };
    bool noted = orphans.empty();
    if (!noted) {
        try {
            co_await pool.run(std::move(note_all));
            noted = true;
        } catch (const std::exception& e) {
            log()->debug("Noting the restart in {} log(s) at once failed ({}); noting each alone", orphans.size(),
                         e.what());
        }
    }
    for (std::size_t i = 0; !noted && i < orphans.size(); ++i) {
        const auto& p = orphans[i];
        try {
            co_await db::models::ExecutionProcessLogs::append_log_line(pool, p.id, notice_line);
        } catch (const std::exception& e) {
            log()->warn("Failed to note the restart in the log of execution process {}: {}", p.id, e.what());
        }
    }
    std::vector<Uuid> tasks;
    for (const auto& p : orphans) {
        if (p.task_id) tasks.push_back(*p.task_id);
        log()->info("Marked orphaned execution process {} as failed", p.id);
    }
    if (hold_recounts) {
        std::lock_guard lock(held_recounts_mu_);
        held_recounts_.insert(held_recounts_.end(), tasks.begin(), tasks.end());
    } else {
        start_recounts(co_await asio::this_coro::executor, std::move(tasks));
    }
    if (released > 0) log()->info("Released {} follow-up draft(s) left sending by an earlier run", released);
}

void Deployment::start_held_recounts(const asio::any_io_executor& executor) const {
    std::vector<Uuid> tasks;
    {
        std::lock_guard lock(held_recounts_mu_);
        tasks.swap(held_recounts_);
    }
    start_recounts(executor, std::move(tasks));
}

void Deployment::start_recounts(const asio::any_io_executor& executor, std::vector<Uuid> tasks) const {
    if (tasks.empty()) return;
    // One after another in the background: a burst of them would hold as many
    // database connections (and their threads) for the life of the process.
    asio::co_spawn(
        executor,
        [status = hooks().task_status, tasks = std::move(tasks)]() mutable -> asio::awaitable<void> {
            std::string reason = "on execution completion";
            co_await status->recalculate_in_turn(std::move(tasks), std::move(reason));
        },
        asio::detached);
}

asio::awaitable<void> Deployment::backfill_before_head_commits() const {
    auto& pool = db().pool();
    std::vector<db::models::BeforeHeadBackfillRow> rows;
    try {
        rows = co_await ExecutionProcess::find_missing_before_head_commits(pool);
    } catch (...) {
        rethrow_as_deployment_error(DeploymentError::Kind::Database);
    }
    const auto& git_service = git();
    for (const auto& row : rows) {
        std::string before;
        if (row.prev_after_head_commit) {
            before = *row.prev_after_head_commit;
        } else {
            std::optional<std::string> error;
            try {
                const std::filesystem::path repo(row.git_repo_path);
                before = co_await utils::spawn_blocking([&] { return git_service.get_branch_oid(repo, row.base_branch); });
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (error) {
                log()->warn("Backfill: Failed to resolve base branch OID for chat {} (branch {}): {}", row.chat_id,
                            row.base_branch, *error);
                continue;
            }
        }
        std::optional<std::string> error;
        try {
            co_await ExecutionProcess::update_before_head_commit(pool, row.id, before);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) log()->warn("Backfill: Failed to update before_head_commit for process {}: {}", row.id, *error);
    }
}

}  // namespace orvanta::deployment
