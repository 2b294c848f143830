#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "executors/logs/entry.hpp"
#include "services/approvals/sharded_map.hpp"
#include "services/approvals/waiter.hpp"
#include "services/config/config.hpp"
#include "services/task/plan_manager.hpp"
#include "utils/approvals.hpp"
#include "utils/datetime.hpp"
#include "utils/json/record.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::approvals {

using executors::logs::NormalizedEntry;
using utils::DateTime;
using utils::Uuid;
using utils::approvals::ApprovalRequest;
using utils::approvals::ApprovalResponse;
using MsgStorePtr = std::shared_ptr<utils::msg_store::MsgStore>;

/// The error of the registry's operations; what() is the fixed text of its kind.
class ApprovalError : public std::runtime_error {
public:
    enum class Kind { NotFound, AlreadyCompleted, NoExecutorSession, NoToolUseEntry, Custom, Database, RunEnded };

    static ApprovalError not_found() { return {Kind::NotFound, "approval request not found"}; }
    static ApprovalError already_completed() { return {Kind::AlreadyCompleted, "approval request already completed"}; }
    static ApprovalError no_executor_session(std::string_view session_id) {
        return {Kind::NoExecutorSession, "no executor session found for session_id: " + std::string(session_id)};
    }
    static ApprovalError no_tool_use_entry() {
        return {Kind::NoToolUseEntry, "corresponding tool use entry not found for approval request"};
    }
    static ApprovalError custom(std::string message) { return {Kind::Custom, std::move(message)}; }
    static ApprovalError database(std::string message) { return {Kind::Database, std::move(message)}; }
    static ApprovalError run_ended() { return {Kind::RunEnded, "the run of this approval has ended"}; }

    Kind kind() const { return kind_; }

private:
    ApprovalError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// What executors attach as a tool-use entry's metadata to carry the agent's own id
/// of the call: {"tool_call_id": "..."} (other keys ignored), or ["..."].
/// The reason an approval is denied with when its run ends before anyone answered it:
/// the page shows it as ended by its run, not as a user's denial.
inline constexpr std::string_view kRunEndedReason = "the run ended before the approval was answered";

struct ToolCallMetadata {
    std::string tool_call_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ToolCallMetadata>("ToolCallMetadata", j::field("tool_call_id", &ToolCallMetadata::tool_call_id));
    }
};

/// One approval that still waits for its answer.
struct PendingApprovalRecord {
    /// The tool-use entry as it was found, its status still "created".
    NormalizedEntry entry;
    std::uint64_t entry_index = 0;
    Uuid execution_process_id;
    std::string tool_name;
    ApprovalSender response_tx;
    /// The approval as the pending-approvals stream shows it (`pending_approval_view`).
    utils::json::Json view;
};

/// What a page needs to show one pending approval and lead to its task: the approval,
/// its process, the task it belongs to (null when it could not be read), the tool and
/// the entry's text, and its times.
utils::json::Json pending_approval_view(const ApprovalRequest& request, const NormalizedEntry& entry,
                                        std::optional<Uuid> task_id, std::optional<std::string> task_title);

/// Whether `entry` is the still-unanswered tool use of the agent's call `tool_call_id`.
bool matches_tool_call(const NormalizedEntry& entry, std::string_view tool_call_id);

/// The newest "created" tool-use entry of the store's history whose metadata names
/// `tool_call_id`, with its index; nothing when there is none.
std::optional<std::pair<std::uint64_t, NormalizedEntry>> find_matching_tool_use(const MsgStorePtr& store,
                                                                                  std::string_view tool_call_id);

/// The live store of an execution process, or null when it has none (any more).
using MsgStoreLookup = std::function<boost::asio::awaitable<MsgStorePtr>(Uuid execution_process_id)>;

/// Starts a background recalculation of a task's status; returns at once.
using RecalculationStarter =
    std::function<void(db::DatabaseService db, config::Config config, Uuid task_id, std::string reason)>;

struct ApprovalsOptions {
    /// How long a request waits for its agent's tool-use entry to reach the store
    /// when it is not there yet (the normaliser runs beside the protocol reader).
    std::chrono::milliseconds entry_wait{5000};
    /// Time between showing an approval and its time-out.
    std::chrono::milliseconds approval_timeout{std::chrono::duration_cast<std::chrono::milliseconds>(
        utils::approvals::kApprovalTimeout)};
    /// Unset: the task status calculator.
    RecalculationStarter recalculate;
};

/// The outcome of one answered approval.
struct RespondOutcome {
    utils::approvals::ApprovalStatus status;
    std::string tool_name;
    Uuid execution_process_id;
};

/// The one registry of tool approvals waiting for the user: pending approvals with
/// the channel that releases their agent, and the final status of every approval
/// answered or timed out during this run. Shared through std::shared_ptr; every
/// operation is safe from any thread. Background work runs on the given executor.
class Approvals : public task::PendingApprovals, public std::enable_shared_from_this<Approvals> {
public:
    static std::shared_ptr<Approvals> create(boost::asio::any_io_executor executor, MsgStoreLookup msg_stores,
                                           ApprovalsOptions options = {});

    /// True when a pending approval belongs to one of the processes; false for none.
    bool has_pending_for(const std::vector<Uuid>& process_ids) const;
    boost::asio::awaitable<bool> has_pending_for_processes(std::vector<Uuid> process_ids) override;

    /// Registers the request when its tool-use entry shows up in the process's store
    /// (waiting up to `entry_wait` for it), marks the entry "pending_approval" from
    /// that moment for `approval_timeout`, starts the time-out and a task-status
    /// recalculation. Without a store or an entry the waiter resolves to "timed_out" at
    /// once. The request returned carries the times shown. Throws ApprovalError
    /// NoToolUseEntry when the matched entry takes no tool status.
    boost::asio::awaitable<std::pair<ApprovalRequest, ApprovalWaiter>> create_with_waiter(ApprovalRequest request,
                                                                                          db::DatabaseService db,
                                                                                          config::Config config);

    /// Answers a pending approval: the status is checked first, then the approval is
    /// completed, its agent released, its entry patched, a task in review moved back
    /// to "inprogress" (approved or denied only) and a recalculation started. Throws
    /// ApprovalError: NotFound, AlreadyCompleted, Custom "Invalid approval status" for
    /// "pending", NoToolUseEntry; the refused answers leave the approval pending.
    boost::asio::awaitable<RespondOutcome> respond(db::DatabaseService db, config::Config config, std::string id,
                                                   ApprovalResponse response);

    /// Ends every approval still pending for a process whose run has ended (stopped,
    /// killed, exited, or never started): each leaves the pending list, its waiter is
    /// released as denied, and a later answer is refused as RunEnded. Called once the
    /// process's store has left the store map; returns how many were pending.
    std::size_t end_for_process(Uuid execution_process_id);

    /// Starts the approval's time-out task and returns at once.
    void spawn_timeout_watcher(std::string id, DateTime timeout_at, ApprovalWaiter waiter);

    /// Starts a recalculation of the process's task in the background; returns at once.
    void trigger_task_recalculation(db::DatabaseService db, config::Config config, Uuid execution_process_id,
                                    std::string reason);

    /// The final status of an approval answered or timed out during this run.
    std::optional<utils::approvals::ApprovalStatus> completed_status(const std::string& id) const;
    bool is_pending(const std::string& id) const { return pending_->contains(id); }
    /// Whether the approval was pending when its run ended.
    bool ended_with_run(const std::string& id) const { return ended_->contains(id); }
    /// Requests whose tool-use entry was not in the store's history when they came,
    /// now following the store's live messages for it.
    std::size_t following_stores() const { return following_->load(std::memory_order_acquire); }

    const boost::asio::any_io_executor& executor() const { return executor_; }

    /// The pending approvals alone, live: a snapshot that replaces the whole view with
    /// {"approvals": {id: view, ...}}, then an "add" at "/approvals/{id}" for each new
    /// one and a "remove" there for each answered or timed out. A removal may name an
    /// approval the snapshot already left out. Ends when the registry goes away.
    utils::msg_store::LogStream stream_pending() const;

private:
    Approvals(boost::asio::any_io_executor executor, MsgStoreLookup msg_stores, ApprovalsOptions options);

    boost::asio::awaitable<MsgStorePtr> store_of(Uuid execution_process_id) const;
    static boost::asio::awaitable<void> timeout_task(std::shared_ptr<Approvals> self, std::string id,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     ApprovalWaiter waiter);
    static boost::asio::awaitable<void> recalculation_task(std::shared_ptr<Approvals> self, db::DatabaseService db,
                                                           config::Config config, Uuid execution_process_id,
                                                           std::string reason);

    using PendingMap = ShardedMap<std::string, PendingApprovalRecord>;
    using CompletedMap = ShardedMap<std::string, utils::approvals::ApprovalStatus>;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<PendingMap> pending_;
    std::shared_ptr<CompletedMap> completed_;
    // Approvals whose run ended before an answer, with their process.
    std::shared_ptr<ShardedMap<std::string, Uuid>> ended_;
    std::shared_ptr<std::atomic<std::size_t>> following_;
    // Carries the additions and removals of pending approvals to their streams; the
    // streams start from the registry, so nothing is kept for later subscribers.
    std::shared_ptr<utils::broadcast::Sender<utils::msg_store::LogMsg>> changes_;
    MsgStoreLookup msg_stores_;
    ApprovalsOptions options_;
};

}  // namespace orvanta::services::approvals
