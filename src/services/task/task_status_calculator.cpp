#include "services/task/task_status_calculator.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/models/chat.hpp"
#include "services/task/error.hpp"
#include "utils/log.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::TaskStatus;

namespace {

auto log() { return utils::logger("services::services::task_status_calculator"); }

bool something_exists_at(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

asio::awaitable<std::int64_t> count_running_execution_processes(db::DbPool& pool, utils::Uuid task_id) {
    co_return co_await pool.run([&](db::sqlite::Connection& c) {
        return c.query_one<std::int64_t>(
            "SELECT COUNT(*) as count FROM execution_processes ep JOIN chats c ON ep.chat_id = c.id "
            "WHERE c.task_id = ?1 AND ep.status = 'running'",
            task_id);
    });
}

// What one recalculation needs, owned by it.
struct Inputs {
    db::DatabaseService db;
    config::Config config;
    std::shared_ptr<PendingApprovals> approvals;
    utils::Uuid task_id;
    std::string reason;
};

// Recalculations of one task run one at a time: two that overlap would each
// compare with the row read at their own start, and the one that read the older
// state could write last. A trigger that arrives while one runs is kept (the latest
// only, since a recalculation reads everything afresh) and runs right after it.
struct TaskKey {
    const db::DbPool* pool;
    utils::Uuid task_id;
    bool operator==(const TaskKey&) const = default;
};

struct TaskKeyHash {
    std::size_t operator()(const TaskKey& k) const {
        return std::hash<const void*>()(k.pool) ^ (std::hash<utils::Uuid>()(k.task_id) * 31);
    }
};

struct Serialiser {
    std::mutex mu;
    // An entry exists while a recalculation of the task runs; it holds the next one.
    std::unordered_map<TaskKey, std::optional<Inputs>, TaskKeyHash> queued;
};

Serialiser& serialiser() {
    static auto* s = new Serialiser();  // outlives every background task
    return *s;
}

asio::awaitable<void> run_serialised(TaskKey key, Inputs inputs) {
    for (;;) {
        std::optional<std::string> failure;
        try {
            co_await TaskStatusCalculator::recalculate(inputs.db.pool(), inputs.config, *inputs.approvals,
                                                       inputs.task_id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->error("Failed to recalculate task status {}: {}", inputs.reason, *failure);

        auto& s = serialiser();
        std::lock_guard lock(s.mu);
        auto it = s.queued.find(key);
        if (it == s.queued.end() || !it->second) {
            if (it != s.queued.end()) s.queued.erase(it);
            co_return;
        }
        inputs = std::move(*it->second);
        it->second.reset();
    }
}

// Whether the task has no recalculation queued yet, so the caller runs this one. Otherwise
// the queued one takes these newer inputs (and `inputs` is left moved from).
bool queue_first(const TaskKey& key, Inputs& inputs) {
    auto& s = serialiser();
    std::lock_guard lock(s.mu);
    auto [it, fresh] = s.queued.try_emplace(key);
    if (!fresh) it->second = std::move(inputs);
    return fresh;
}

}  // namespace

void TaskStatusCalculator::spawn_recalculation(asio::any_io_executor executor, db::DatabaseService db,
                                               config::Config config, std::shared_ptr<PendingApprovals> approvals,
                                               utils::Uuid task_id, std::string reason) {
    TaskKey key{&db.pool(), task_id};
    Inputs inputs{std::move(db), std::move(config), std::move(approvals), task_id, std::move(reason)};
    if (!queue_first(key, inputs)) return;
    asio::co_spawn(executor, run_serialised(key, std::move(inputs)), asio::detached);
}

bool TaskStatusCalculator::is_recalculating(const db::DbPool& pool, utils::Uuid task_id) {
    auto& s = serialiser();
    std::lock_guard lock(s.mu);
    return s.queued.contains(TaskKey{&pool, task_id});
}

asio::awaitable<void> TaskStatusCalculator::recalculate_in_turn(db::DatabaseService db, config::Config config,
                                                                std::shared_ptr<PendingApprovals> approvals,
                                                                utils::Uuid task_id, std::string reason) {
    TaskKey key{&db.pool(), task_id};
    Inputs inputs{std::move(db), std::move(config), std::move(approvals), task_id, std::move(reason)};
    if (!queue_first(key, inputs)) co_return;
    co_await run_serialised(key, std::move(inputs));
}

asio::awaitable<TaskStatusOutcome> TaskStatusCalculator::recalculate(db::DbPool& pool, const config::Config& config,
                                                                     PendingApprovals& approvals,
                                                                     utils::Uuid task_id) {
    auto task = co_await db::models::Task::find_by_id(pool, task_id);
    if (!task) throw TaskServiceError("Task not found");

    // The plan lives in the worktree of the task's first main chat.
    std::optional<utils::workflow::Plan> plan;
    auto root = co_await db::models::Chat::find_root_chat(pool, task_id);
    if (root && root->container_ref && something_exists_at(*root->container_ref)) {
        const fs::path worktree(*root->container_ref);
        plan = co_await PlanManager::get_plan_with_status(pool, config, approvals, task_id, worktree);
    }
    std::int32_t count = 0;
    if (plan) count = static_cast<std::int32_t>(utils::workflow::count_action_required_steps(*plan));
    const auto running = co_await count_running_execution_processes(pool, task_id);

    TaskStatusOutcome outcome;
    outcome.actions_required_count = count;
    if (running > 0) {
        outcome.status = TaskStatus::InProgress;
    } else if (!plan || utils::workflow::all_steps_completed(*plan)) {
        outcome.status = TaskStatus::InReview;
    } else {
        outcome.status = TaskStatus::InProgress;
    }
    // A finished or abandoned task stays so: only the user reopens it.
    const bool sticky = task->status == TaskStatus::Done || task->status == TaskStatus::Cancelled;
    if (sticky) outcome.status = task->status;

    if (outcome.status == task->status && count == task->actions_required_count) co_return outcome;
    if (sticky) {
        co_await db::models::Task::update_actions_required_count(pool, task_id, count);
    } else {
        co_await db::models::Task::update_status_and_actions_required_count(pool, task_id, outcome.status, count);
    }
    outcome.written = true;
    co_return outcome;
}

}  // namespace orvanta::services::task
