#include <algorithm>
#include <unordered_map>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "local_deployment/chat_worktrees.hpp"
#include "services/worktree_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/env.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using services::config::AutoArchiveAfter;
using utils::Uuid;

namespace {

auto log() { return utils::logger("local_deployment::cleanup"); }

constexpr std::chrono::seconds kDefaultCleanupInterval{1800};
// Tasks archived together by the auto-archive pass (one transaction each).
constexpr std::int64_t kArchiveBatch = 500;
// Chats marked per transaction by the check for worktrees deleted by hand.
constexpr std::size_t kMarkBatch = 1000;

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The repository whose worktree `folder` is, among `repos`: the worktree's ".git"
// file names an administrative folder inside "<repo>/.git/worktrees/".
std::optional<fs::path> owning_repository(const fs::path& folder, const std::vector<fs::path>& repos) {
    std::error_code ec;
    const fs::path dot_git = folder / ".git";
    if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return std::nullopt;
    // Read as a regular file only: a FIFO swapped in after the check must not hold the pass.
    std::string text;
    try {
        utils::files::ReadOptions options;
        options.follow_links = false;
        options.max_bytes = 64 * 1024;
        text = utils::files::read_regular_file(dot_git, options);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const std::string line = text.substr(0, text.find('\n'));
    if (!line.starts_with("gitdir:")) return std::nullopt;
    fs::path admin(std::string(utils::text::trim(std::string_view(line).substr(7))));
    if (admin.is_relative()) admin = folder / admin;
    const fs::path admin_real = fs::weakly_canonical(admin, ec);
    if (ec) return std::nullopt;
    for (const auto& repo : repos) {
        const fs::path worktrees = fs::weakly_canonical(repo / ".git" / "worktrees", ec);
        if (ec) continue;
        if (admin_real.parent_path() == worktrees) return repo;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ArchiveThreshold> archive_threshold(AutoArchiveAfter setting) {
    switch (setting) {
        case AutoArchiveAfter::Hours96: return ArchiveThreshold{"-96 hours", "Hours96"};
        case AutoArchiveAfter::Days7: return ArchiveThreshold{"-7 days", "Days7"};
        case AutoArchiveAfter::Days30: return ArchiveThreshold{"-30 days", "Days30"};
        case AutoArchiveAfter::Never: return std::nullopt;
    }
    return std::nullopt;
}

std::chrono::seconds cleanup_interval_from_env() {
    const auto v = utils::env::get("CLEANUP_INTERVAL_SECS");
    if (!v || v->empty()) return kDefaultCleanupInterval;
    std::uint64_t secs = 0;
    const auto* end = v->data() + v->size();
    auto [ptr, ec] = std::from_chars(v->data(), end, secs);
    // A period of zero cannot drive a timer: it falls back to the default like any bad value.
    if (ec != std::errc() || ptr != end || secs == 0) return kDefaultCleanupInterval;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 100ull * 365 * 24 * 3600)));
}

bool orphan_cleanup_enabled_from_env() {
    const auto v = utils::env::get("ENABLE_WORKTREE_ORPHAN_CLEANUP");
    if (!v) return false;
    const auto t = utils::text::ascii_lower(utils::text::trim(*v));
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

asio::awaitable<void> ChatWorktrees::spawn_worktree_cleanup(bool start_loop) {
    const auto interval = cleanup_interval_from_env();
    log()->info("Cleanup interval set to {} seconds", interval.count());
    co_await cleanup_orphaned_worktrees();
    // The auto-archive pass is the loop's first tick, not a step of start-up: on a
    // board of old tasks it takes seconds, and it would run twice.
    if (start_loop) start_periodic_cleanup();
}

void ChatWorktrees::start_periodic_cleanup() {
    if (cleanup_loop_started_.exchange(true)) return;
    const auto interval = cleanup_interval_from_env();
    asio::co_spawn(
        executor_,
        [hold = hold_(), self = this, interval]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // The first tick is due at once; later ones keep the first schedule.
            auto next = std::chrono::steady_clock::now();
            for (;;) {
                timer.expires_at(next);
                co_await timer.async_wait(asio::use_awaitable);
                next += interval;
                log()->info("Starting periodic cleanup...");
                std::optional<std::string> error;
                try {
                    co_await self->check_externally_deleted_worktrees();
                } catch (const std::exception& e) {
                    error = e.what();
                }
                if (error) log()->error("Failed to check externally deleted worktrees: {}", *error);
                co_await self->auto_archive_inactive_tasks();
            }
        },
        asio::detached);
}

asio::awaitable<void> ChatWorktrees::cleanup_orphaned_worktrees() {
    if (!orphan_cleanup_enabled_from_env()) {
        log()->debug("Orphan worktree cleanup is disabled (set ENABLE_WORKTREE_ORPHAN_CLEANUP=1 to enable)");
        co_return;
    }
    // Finding (and making) the base folder touches the disk: not on this thread.
    std::optional<std::string> unusable;
    fs::path base;
    auto find_base = [&unusable, &base]() -> bool {
        try {
            base = services::WorktreeManager::get_worktree_base_dir();
        } catch (const std::exception& e) {
            unusable = e.what();
            return false;
        }
        std::error_code ec;
        return fs::exists(base, ec);
    };
    const bool base_exists = co_await utils::spawn_blocking(std::move(find_base));
    if (unusable) {
        log()->debug("Worktree base directory cannot be used ({}), skipping orphan cleanup", *unusable);
        co_return;
    }
    if (!base_exists) {
        log()->debug("Worktree base directory {} does not exist, skipping orphan cleanup", base.string());
        co_return;
    }
    std::vector<fs::path> folders;
    std::optional<std::string> list_error;
    try {
        folders = co_await utils::spawn_blocking([&] {
            std::vector<fs::path> out;
            for (const auto& entry : fs::directory_iterator(base)) {
                std::error_code e;
                if (entry.is_directory(e) && !entry.is_symlink(e)) out.push_back(entry.path());
            }
            return out;
        });
    } catch (const std::exception& e) {
        list_error = e.what();
    }
    if (list_error) {
        log()->error("Failed to read worktree base directory {}: {}", base.string(), *list_error);
        co_return;
    }

    std::vector<fs::path> repos;
    try {
        for (const auto& p : co_await db::models::Project::find_all(pool())) repos.push_back(p.git_repo_path);
    } catch (const std::exception& e) {
        log()->error("Failed to list projects for orphan cleanup: {}", e.what());
        co_return;
    }

    for (const auto& folder : folders) {
        const std::string text = utils::text::from_utf8_lossy(folder.native());
        bool referenced = true;
        try {
            referenced = co_await db::models::Chat::container_ref_exists(pool(), text);
        } catch (const std::exception&) {
            continue;
        }
        if (referenced) continue;
        // The base folder is shared by every instance of the server on this machine:
        // only a worktree of one of this database's own projects is ours to remove.
        auto repo = co_await utils::spawn_blocking([&] { return owning_repository(folder, repos); });
        if (!repo) {
            log()->debug("Leaving {} alone: it is not a worktree of a project of this database", text);
            continue;
        }
        log()->info("Found orphaned worktree: {}", text);
        std::optional<std::string> error;
        try {
            co_await services::WorktreeManager::cleanup_worktree(folder, *repo);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) log()->error("Failed to remove orphaned worktree {}: {}", text, *error);
        else log()->info("Successfully removed orphaned worktree: {}", text);
    }
}

asio::awaitable<void> ChatWorktrees::check_externally_deleted_worktrees() {
    auto rows = co_await db::models::Chat::find_active_worktrees(pool());
    std::vector<std::pair<Uuid, std::string>> active;
    for (auto& [id, ref] : rows) {
        if (ref) active.emplace_back(id, std::move(*ref));
    }
    log()->debug("Checking {} active worktrees for external deletion...", active.size());
    // One stat per worktree: thousands on a large board, so on the blocking pool.
    auto find_gone = [&active] {
        std::vector<std::pair<Uuid, std::string>> out;
        for (auto& entry : active) {
            if (!path_exists(entry.second)) out.emplace_back(entry.first, std::move(entry.second));
        }
        return out;
    };
    std::vector<std::pair<Uuid, std::string>> gone = co_await utils::spawn_blocking(std::move(find_gone));
    // A board whose worktrees went with a disk holds thousands: they are marked a
    // batch per transaction, and a batch that fails is marked chat by chat, so that
    // one bad row keeps none of the others back.
    for (std::size_t begin = 0; begin < gone.size(); begin += kMarkBatch) {
        const auto end = std::min(gone.size(), begin + kMarkBatch);
        std::vector<Uuid> ids;
        ids.reserve(end - begin);
        for (auto i = begin; i < end; ++i) ids.push_back(gone[i].first);
        bool batch_failed = false;
        try {
            co_await db::models::Chat::mark_worktrees_deleted(pool(), std::move(ids));
        } catch (const std::exception&) {
            batch_failed = true;
        }
        for (auto i = begin; i < end; ++i) {
            const auto& [id, path] = gone[i];
            std::optional<std::string> error;
            if (batch_failed) {
                try {
                    co_await db::models::Chat::mark_worktree_deleted(pool(), id);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            if (error) {
                log()->error("Failed to mark externally deleted worktree as deleted for chat {}: {}", id, *error);
            } else {
                log()->info("Marked externally deleted worktree as deleted for chat {} (path: {})", id, path);
            }
        }
    }
}

asio::awaitable<std::vector<std::optional<std::string>>> ChatWorktrees::reasons_to_keep(
    const std::vector<db::models::Task>& tasks) {
    std::vector<Uuid> roots;
    for (const auto& t : tasks) roots.push_back(t.id);
    const auto trees = co_await db::models::Task::find_all_subtask_ids_of_each(pool(), roots);
    std::unordered_map<Uuid, std::size_t> owner;
    std::vector<Uuid> all;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (owner.emplace(tasks[i].id, i).second) all.push_back(tasks[i].id);
        for (const auto& id : trees[i]) {
            if (owner.emplace(id, i).second) all.push_back(id);
        }
    }
    // Only worktrees not marked deleted: archiving removes no other (a marked one is
    // gone, or left where it is).
    std::vector<std::pair<std::size_t, fs::path>> folders;
    const auto live = co_await db::models::Chat::find_live_worktrees_of_tasks(pool(), std::move(all));
    for (const auto& entry : live) folders.emplace_back(owner.at(entry.first), fs::path(entry.second));
    const auto& git_service = git_;
    co_return co_await utils::spawn_blocking([&] {
        std::vector<std::optional<std::string>> out(tasks.size());
        for (const auto& [i, folder] : folders) {
            if (out[i] || !path_exists(folder)) continue;
            bool dirty = true;
            try {
                dirty = git_service.has_changes(folder);
            } catch (const std::exception&) {
                dirty = true;  // a worktree whose state is unknown is kept
            }
            if (dirty) out[i] = "a worktree has uncommitted changes";
        }
        return out;
    });
}

asio::awaitable<void> ChatWorktrees::auto_archive_inactive_tasks() {
    const auto setting = config_.read([](const auto& c) { return c.auto_archive_after; });
    const auto threshold = archive_threshold(setting);
    if (!threshold) {
        log()->debug("Auto-archive is disabled (set to 'never')");
        co_return;
    }
    std::int64_t count = 0;
    std::optional<std::string> error;
    try {
        count = co_await db::models::Task::count_inactive(pool(), threshold->modifier);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        log()->error("Failed to find inactive tasks for auto-archive: {}", *error);
        co_return;
    }
    if (count == 0) {
        log()->debug("No inactive tasks to auto-archive");
        co_return;
    }
    log()->info("Auto-archiving {} inactive task(s) (threshold: {})", count, threshold->name);
    const auto notifications = config_.read([](const auto& c) { return c.notifications; });

    // A board that was left alone for long holds thousands of such tasks: they go
    // in bounded batches, each found afresh after the one before (a task skipped
    // or failed stays behind the cursor), and the pass steps aside between
    // batches so that requests and runs are served meanwhile.
    std::optional<db::models::InactiveTask> cursor;
    for (;;) {
        std::vector<db::models::InactiveTask> batch;
        std::vector<db::models::Task> tasks;
        try {
            batch = co_await db::models::Task::find_inactive_batch(pool(), threshold->modifier, cursor,
                                                                  kArchiveBatch);
            std::vector<Uuid> ids;
            for (const auto& b : batch) ids.push_back(b.id);
            tasks = co_await db::models::Task::find_by_ids(pool(), std::move(ids));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            log()->error("Failed to find inactive tasks for auto-archive: {}", *error);
            co_return;
        }
        if (batch.empty()) break;
        cursor = batch.back();
        // Longest idle first, as the scan found them.
        std::unordered_map<Uuid, std::size_t> at;
        for (std::size_t k = 0; k < tasks.size(); ++k) at.emplace(tasks[k].id, k);
        std::vector<db::models::Task> ordered;
        for (const auto& b : batch) {
            auto it = at.find(b.id);
            if (it != at.end()) ordered.push_back(std::move(tasks[it->second]));
        }
        co_await archive_inactive_tasks(std::move(ordered), notifications);
        if (batch.size() < static_cast<std::size_t>(kArchiveBatch)) break;
        // Step aside between batches, so that what waits for the runtime is served.
        co_await asio::post(executor_, asio::use_awaitable);
    }
}

asio::awaitable<void> ChatWorktrees::archive_inactive_tasks(std::vector<db::models::Task> tasks,
                                                            const services::config::NotificationConfig& notifications) {
    // Archiving removes the worktrees: work that was never committed would be lost.
    std::vector<std::optional<std::string>> keep;
    std::optional<std::string> check_error;
    try {
        keep = co_await reasons_to_keep(tasks);
    } catch (const std::exception& e) {
        check_error = e.what();
    }
    std::vector<db::models::Task> going;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        std::optional<std::string> why;
        if (check_error) why = "its worktrees cannot be checked: " + *check_error;
        else if (keep[i]) why = keep[i];
        if (why) {
            log()->warn("Skipping auto-archive of task '{}' ({}): {}", tasks[i].title, tasks[i].id, *why);
            continue;
        }
        going.push_back(std::move(tasks[i]));
    }
    if (going.empty()) co_return;
    std::vector<deployment::ArchiveOutcome> outcomes;
    std::optional<std::string> batch_error;
    try {
        outcomes = co_await hooks_.archiver->archive_tasks(going);
    } catch (const std::exception& e) {
        batch_error = e.what();
    }
    // A batch that failed as a whole goes task by task, so that one bad row keeps
    // none of the others back.
    if (batch_error) outcomes = co_await hooks_.archiver->deployment::TaskArchiver::archive_tasks(going);
    for (std::size_t i = 0; i < going.size(); ++i) {
        const auto& task = going[i];
        const auto& outcome = outcomes.at(i);
        if (outcome.error) {
            log()->warn("Failed to auto-archive task '{}' ({}): {}", task.title, task.id, *outcome.error);
            continue;
        }
        log()->info("Auto-archived task '{}' (id: {}, subtasks: {})", task.title, task.id, outcome.subtasks);
        std::string title = "Task Auto-Archived";
        std::string message = "'" + task.title + "' was auto-archived due to inactivity";
        co_await hooks_.notifications->notify(notifications, std::move(title), std::move(message));
    }
}

}  // namespace orvanta::local_deployment
