/*
 * Polls GitHub for the pull requests recorded as open and writes back those that were merged or
 * closed. start drives check_all_open_prs on a timer, which calls check_pr_status for one pull
 * request after another, so a failure of one does not stop the rest. The pass counter and the
 * backoff map, kept between passes and changed without a lock, decide which failing pull requests
 * sit a pass out. Passes must therefore not run concurrently on the same service.
 */
#include "services/github/pr_monitor.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/models/task.hpp"
#include "db/sqlite.hpp"
#include "utils/log.hpp"

namespace orvanta::services::github {
namespace {

namespace asio = boost::asio;
namespace models = db::models;

auto log() { return utils::logger("services::github::pr_monitor"); }

const char* debug_name(models::MergeStatus s) {
    switch (s) {
    case models::MergeStatus::Open: return "Open";
    case models::MergeStatus::Merged: return "Merged";
    case models::MergeStatus::Closed: return "Closed";
    case models::MergeStatus::Unknown: break;
    }
    return "Unknown";
}

}  // namespace

PrMonitorService::PrMonitorService(db::DatabaseService db, std::shared_ptr<config::SharedConfig> config,
                                   std::chrono::milliseconds period, GitHubSettings settings)
    : db_(std::move(db)), config_(std::move(config)), period_(period), settings_(std::move(settings)) {}

asio::awaitable<void> PrMonitorService::start() {
    if (period_.count() % 1000 == 0) {
        log()->info("Starting PR monitoring service with interval {}s", period_.count() / 1000);
    } else {
        log()->info("Starting PR monitoring service with interval {}ms", period_.count());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first deadline is already due, so the first pass runs without waiting.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // Counted from the previous deadline, not from the end of the pass, so the schedule does
        // not drift. With a period of 60 s and a pass of 150 s, the deadlines at 60 and 120 s have
        // gone by and their passes follow at once.
        next += period_;
        std::optional<std::string> failure;
        try {
            co_await check_all_open_prs();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->error("Error checking open PRs: {}", *failure);
    }
}

asio::awaitable<void> PrMonitorService::check_all_open_prs() {
    // Counted before anything can fail or return early, so passes without a token or a readable
    // database also use up the skipped passes in backoff_.
    ++pass_;
    std::vector<models::PrMerge> open;
    std::optional<std::string> failure;
    try {
        open = co_await models::Merge::get_open_prs(db_.pool());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw PrMonitorError(PrMonitorError::Kind::Database, *failure);
    if (open.empty()) {
        log()->debug("No open PRs to check");
        co_return;
    }
    // Without a token no pull request can be checked: say so once, not once per pull
    // request per pass, and say it again only after a token has come and gone.
    const auto token = config_->read([](const config::Config& c) { return c.github.token(); });
    if (!token) {
        if (!token_missing_reported_) {
            log()->error("Error checking open PRs: {} ({} open PRs wait for one)",
                         PrMonitorError::no_token().what(), open.size());
            token_missing_reported_ = true;
        }
        co_return;
    }
    token_missing_reported_ = false;
    log()->info("Checking {} open PRs", open.size());
    for (auto& merge : open) {
        const std::string key = merge.id.to_string();
        auto found = backoff_.find(key);
        // The iterator stays valid across the co_await below, because map iterators survive
        // insertions and the entry is erased only further down.
        if (found != backoff_.end() && pass_ < found->second.next_pass) continue;
        // Copied for the error message, since merge is moved into the check.
        const auto number = merge.pr_info.number;
        const auto chat_id = merge.chat_id;
        std::optional<std::string> error;
        try {
            co_await check_pr_status(std::move(merge));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error) {
            if (found != backoff_.end()) backoff_.erase(found);
            continue;
        }
        // Creates the entry on a first failure; its zero failure count is what makes that failure
        // get logged.
        auto& state = backoff_[key];
        // The same failure again is not news; a new one is.
        if (state.failures == 0 || state.last_error != *error) {
            log()->error("Error checking PR #{} for chat {}: {}", number, chat_id, *error);
        }
        state.last_error = *error;
        state.failures = std::min<std::uint32_t>(state.failures + 1, 16);
        // Doubles the skipped passes with each failure in a row: 1, 2, 4, 8, 16, 32, then 60 in
        // place of 64. A first failure in pass 10 sets next_pass to 12, so only pass 11 is left
        // out. The count stops at 16, which keeps the shift at 15 or less.
        const std::uint64_t skip = std::min<std::uint64_t>(std::uint64_t{1} << (state.failures - 1), kMaxSkippedPasses);
        state.next_pass = pass_ + skip + 1;
    }
}

asio::awaitable<void> PrMonitorService::check_pr_status(models::PrMerge merge) {
    // Read again here because this method can be called without check_all_open_prs, and the
    // configuration may change while a pass is under way.
    const auto token = config_->read([](const config::Config& c) { return c.github.token(); });
    if (!token) throw PrMonitorError::no_token();
    std::optional<PrMonitorError> failure;
    models::PrInfo info;
    try {
        GitHubService service(*token, settings_);
        const auto repo = GitHubRepoInfo::from_remote_url(merge.pr_info.url);
        info = co_await service.update_pr_status(repo, merge.pr_info.number);
    } catch (const GitHubServiceError& e) {
        failure = PrMonitorError(PrMonitorError::Kind::GitHubFailure, e.what());
    }
    if (failure) throw *failure;
    log()->debug("PR #{} status: {} (was open)", merge.pr_info.number, debug_name(info.status));
    // Still open means the row is already right, so the database is not touched; Unknown throws
    // instead, which makes check_all_open_prs back off.
    if (info.status == models::MergeStatus::Open) co_return;
    if (info.status == models::MergeStatus::Unknown) {
        // The merges table keeps only open, merged and closed: nothing can be recorded
        // until GitHub reports a state again.
        throw PrMonitorError(PrMonitorError::Kind::GitHubFailure, "GitHub reported no state for the pull request");
    }

    std::optional<utils::DateTime> merged_at;
    // Stays empty for a closed pull request, which stores NULL. For a merged one without a
    // reported time, the moment of this check stands in.
    if (info.status == models::MergeStatus::Merged) merged_at = info.merged_at.value_or(utils::DateTime::now());
    const auto merge_id = merge.id;
    const auto chat_id = merge.chat_id;
    const auto number = merge.pr_info.number;
    const auto status = info.status;
    const auto sha = info.merge_commit_sha;
    // The merge row and the task change together, so a task is never left open
    // behind a pull request recorded as merged.
    auto record = [merge_id, chat_id, number, status, sha, merged_at](db::sqlite::Connection& c) {
        // Immediate mode takes SQLite's write lock at the start, so another writer is met here
        // rather than between the statements.
        db::sqlite::Transaction tx(c, db::sqlite::Transaction::Mode::Immediate);
        c.execute("UPDATE merges SET pr_status = ?1, pr_merge_commit_sha = ?2, pr_merged_at = ?3 WHERE id = ?4",
                  status, sha, merged_at, merge_id);
        if (status == models::MergeStatus::Merged) {
            // Without a matching chat there is no task to finish, but the merge row is still
            // committed.
            const auto task_id = c.query_optional<utils::Uuid>("SELECT task_id FROM chats WHERE id = ?1", chat_id);
            if (task_id) {
                log()->info("PR #{} was merged, updating task {} to done", number, *task_id);
                c.execute("UPDATE tasks SET status = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", *task_id,
                          models::TaskStatus::Done);
            }
        }
        // Reached only when the statements above succeeded; an exception from one of them skips
        // the commit and is reported as a Database error.
        tx.commit();
    };
    std::optional<std::string> db_failure;
    try {
        co_await db_.pool().run(std::move(record));
    } catch (const std::exception& e) {
        db_failure = e.what();
    }
    if (db_failure) throw PrMonitorError(PrMonitorError::Kind::Database, *db_failure);
}

}  // namespace orvanta::services::github
