#include "services/approvals/approvals.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/models/execution_process.hpp"
#include "db/models/task.hpp"
#include "executors/logs/patch.hpp"
#include "services/task/task_status_calculator.hpp"
#include "utils/log.hpp"

namespace orvanta::services::approvals {
namespace {

namespace asio = boost::asio;
namespace logs = executors::logs;
using utils::approvals::ApprovalStatus;
using Json = utils::json::Json;

std::shared_ptr<spdlog::logger> log() { return utils::logger("services::approvals"); }

using EntryMatch = std::optional<std::pair<std::uint64_t, NormalizedEntry>>;

EntryMatch match_in_patch(const utils::msg_store::LogMsg& msg, std::string_view tool_call_id) {
    const auto* patch = msg.get_if<utils::log_msg::JsonPatch>();
    if (!patch) return std::nullopt;
    auto found = logs::extract_normalized_entry_from_patch(patch->patch);
    if (!found || !matches_tool_call(found->second, tool_call_id)) return std::nullopt;
    return found;
}

void log_match(const EntryMatch& m, std::string_view tool_call_id) {
    if (m) log()->debug("Matched tool use entry at index {} for tool call id '{}'", m->first, tool_call_id);
}

// The agent's executor asks for approval as soon as it reads the request, while the
// normaliser may not have pushed the tool-use entry yet: subscribe before reading the
// history so that an entry pushed in between is seen, then follow the live messages
// until the entry shows up or `bound` passes.
asio::awaitable<EntryMatch> wait_for_tool_use(MsgStorePtr store, std::string tool_call_id,
                                              std::chrono::milliseconds bound,
                                              std::shared_ptr<std::atomic<std::size_t>> following) {
    using namespace asio::experimental::awaitable_operators;
    auto rx = store->get_receiver();
    if (auto m = find_matching_tool_use(store, tool_call_id)) co_return m;
    if (bound <= std::chrono::milliseconds::zero()) co_return std::nullopt;

    following->fetch_add(1, std::memory_order_acq_rel);
    struct Followed {
        std::atomic<std::size_t>& count;
        ~Followed() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } followed{*following};
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    for (;;) {
        auto recv = rx.recv();
        auto expiry = timer.async_wait(asio::use_awaitable);
        // The operators flatten the receive's own alternatives: message, lag, closed, timer.
        auto first = co_await (std::move(recv) || std::move(expiry));
        if (std::holds_alternative<std::monostate>(first)) co_return std::nullopt;
        if (std::holds_alternative<utils::broadcast::Closed>(first)) co_return std::nullopt;
        if (std::holds_alternative<utils::broadcast::Lagged>(first)) {
            // Skipped messages are still in the history.
            if (auto m = find_matching_tool_use(store, tool_call_id)) co_return m;
            continue;
        }
        EntryMatch m = match_in_patch(std::get<utils::msg_store::LogMsg>(first), tool_call_id);
        if (m) {
            log_match(m, tool_call_id);
            co_return m;
        }
    }
}

Json pending_path_op(std::string_view op, const std::string& id) {
    Json operation = Json::object();
    operation["op"] = std::string(op);
    // The id is a UUID: nothing in it needs escaping in a JSON pointer.
    operation["path"] = "/approvals/" + id;
    return operation;
}

utils::msg_store::LogMsg added_patch(const std::string& id, Json view) {
    Json operation = pending_path_op("add", id);
    operation["value"] = std::move(view);
    return utils::msg_store::LogMsg(utils::log_msg::JsonPatch{Json::array({std::move(operation)})});
}

utils::msg_store::LogMsg removed_patch(const std::string& id) {
    return utils::msg_store::LogMsg(utils::log_msg::JsonPatch{Json::array({pending_path_op("remove", id)})});
}

// The snapshot first, then the additions and removals pushed after the subscription
// was taken. Falling behind the channel reads the registry again rather than guess
// what was missed.
class PendingSource final : public utils::msg_store::LogStream::Source {
public:
    using Snapshot = std::function<Json()>;
    PendingSource(utils::broadcast::Receiver<utils::msg_store::LogMsg> rx, Snapshot snapshot)
        : rx_(std::move(rx)), snapshot_(std::move(snapshot)) {}

    asio::awaitable<std::optional<utils::msg_store::LogItem>> next() override {
        if (fresh_) {
            fresh_ = false;
            co_return snapshot_message();
        }
        for (;;) {
            auto r = rx_.try_recv();
            if (std::holds_alternative<utils::broadcast::Empty>(r)) {
                co_await rx_.async_wait(asio::use_awaitable);
                continue;
            }
            if (std::holds_alternative<utils::broadcast::Closed>(r)) co_return std::nullopt;
            if (std::holds_alternative<utils::broadcast::Lagged>(r)) co_return snapshot_message();
            co_return utils::msg_store::LogItem(std::move(std::get<utils::msg_store::LogMsg>(r)));
        }
    }

private:
    utils::msg_store::LogItem snapshot_message() const {
        Json view = Json::object();
        view["approvals"] = snapshot_();
        Json operation = Json::object();
        operation["op"] = "replace";
        operation["path"] = "/";
        operation["value"] = std::move(view);
        return utils::msg_store::LogItem(
            utils::msg_store::LogMsg(utils::log_msg::JsonPatch{Json::array({std::move(operation)})}));
    }

    utils::broadcast::Receiver<utils::msg_store::LogMsg> rx_;
    Snapshot snapshot_;
    bool fresh_ = true;
};

}  // namespace

Json pending_approval_view(const ApprovalRequest& request, const NormalizedEntry& entry, std::optional<Uuid> task_id,
                           std::optional<std::string> task_title) {
    Json view = Json::object();
    view["id"] = request.id;
    view["execution_process_id"] = request.execution_process_id.to_string();
    view["task_id"] = task_id ? Json(task_id->to_string()) : Json(nullptr);
    view["task_title"] = task_title ? Json(*task_title) : Json(nullptr);
    view["tool_name"] = request.tool_name;
    view["content"] = entry.content;
    view["created_at"] = request.created_at.to_rfc3339();
    view["timeout_at"] = request.timeout_at.to_rfc3339();
    return view;
}

bool matches_tool_call(const NormalizedEntry& entry, std::string_view tool_call_id) {
    const auto* tool = std::get_if<logs::ToolUse>(&entry.entry_type);
    if (!tool || !tool->status.is<logs::StatusCreated>() || !entry.metadata) return false;
    try {
        return utils::json::from_json<ToolCallMetadata>(*entry.metadata).tool_call_id == tool_call_id;
    } catch (const utils::json::DecodeError&) {
        return false;
    }
}

std::optional<std::pair<std::uint64_t, NormalizedEntry>> find_matching_tool_use(const MsgStorePtr& store,
                                                                                  std::string_view tool_call_id) {
    const auto history = store->get_history();
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        EntryMatch m = match_in_patch(*it, tool_call_id);
        if (m) {
            log_match(m, tool_call_id);
            return m;
        }
    }
    return std::nullopt;
}

Approvals::Approvals(asio::any_io_executor executor, MsgStoreLookup msg_stores, ApprovalsOptions options)
    : executor_(std::move(executor)),
      pending_(std::make_shared<PendingMap>()),
      completed_(std::make_shared<CompletedMap>()),
      ended_(std::make_shared<ShardedMap<std::string, Uuid>>()),
      following_(std::make_shared<std::atomic<std::size_t>>(0)),
      changes_(
          std::make_shared<utils::broadcast::Sender<utils::msg_store::LogMsg>>(utils::msg_store::kBroadcastCapacity)),
      msg_stores_(std::move(msg_stores)),
      options_(std::move(options)) {}

std::shared_ptr<Approvals> Approvals::create(asio::any_io_executor executor, MsgStoreLookup msg_stores,
                                           ApprovalsOptions options) {
    return std::shared_ptr<Approvals>(new Approvals(std::move(executor), std::move(msg_stores), std::move(options)));
}

bool Approvals::has_pending_for(const std::vector<Uuid>& process_ids) const {
    if (process_ids.empty()) return false;
    return pending_->any_of([&](const std::string&, const PendingApprovalRecord& r) {
        return std::find(process_ids.begin(), process_ids.end(), r.execution_process_id) != process_ids.end();
    });
}

asio::awaitable<bool> Approvals::has_pending_for_processes(std::vector<Uuid> process_ids) {
    co_return has_pending_for(process_ids);
}

utils::msg_store::LogStream Approvals::stream_pending() const {
    // Subscribed before the registry is read: an approval added in between is in the
    // snapshot and comes again as an addition, which replaces it unchanged.
    auto rx = changes_->subscribe();
    auto snapshot = [pending = pending_] {
        Json all = Json::object();
        pending->any_of([&](const std::string& id, const PendingApprovalRecord& r) {
            all[id] = r.view;
            return false;
        });
        return all;
    };
    return utils::msg_store::LogStream(std::make_unique<PendingSource>(std::move(rx), std::move(snapshot)));
}

std::optional<ApprovalStatus> Approvals::completed_status(const std::string& id) const { return completed_->get(id); }

asio::awaitable<MsgStorePtr> Approvals::store_of(Uuid execution_process_id) const {
    if (!msg_stores_) co_return nullptr;
    co_return co_await msg_stores_(execution_process_id);
}

asio::awaitable<std::pair<ApprovalRequest, ApprovalWaiter>> Approvals::create_with_waiter(ApprovalRequest request,
                                                                                         db::DatabaseService db,
                                                                                         config::Config config) {
    auto [sender, waiter] = make_approval_channel();
    std::optional<ApprovalSender> unstored(std::move(sender));
    const Uuid process_id = request.execution_process_id;

    MsgStorePtr store = co_await store_of(process_id);
    if (store) {
        // The wait races a receive against a timer: it runs on a strand of its own,
        // whatever executor the caller runs on.
        auto wait = asio::co_spawn(asio::make_strand(executor_),
                                   wait_for_tool_use(store, request.tool_call_id, options_.entry_wait, following_),
                                   asio::use_awaitable);
        EntryMatch found = co_await std::move(wait);
        if (found) {
            // The user sees the question from now on; its time runs from here.
            request.created_at = DateTime::now();
            request.timeout_at = request.created_at + options_.approval_timeout;
            logs::StatusPendingApproval status{request.id, request.created_at, request.timeout_at};
            auto updated = found->second.with_tool_status(logs::ToolStatus(status));
            if (!updated) throw ApprovalError::no_tool_use_entry();
            const std::uint64_t index = found->first;
            // The pending list leads to the approval's task; a run whose task cannot be
            // read is still listed, without it.
            std::optional<Uuid> task_id;
            std::optional<std::string> task_title;
            std::optional<db::models::ExecutionContext> ctx;
            try {
                ctx = co_await db::models::ExecutionProcess::load_context(db.pool(), process_id);
            } catch (const std::exception& e) {
                log()->warn("Failed to load the task of approval {}: {}", request.id, e.what());
            }
            if (ctx) {
                task_id = ctx->task.id;
                task_title = ctx->task.title;
            }
            Json view = pending_approval_view(request, found->second, task_id, std::move(task_title));
            PendingApprovalRecord record{std::move(found->second), index, process_id, request.tool_name,
                                         std::move(*unstored), view};
            unstored.reset();
            // Registered before it is shown: a client may answer the moment it sees it.
            pending_->insert(request.id, std::move(record));
            changes_->send(added_patch(request.id, std::move(view)));
            store->push_patch(logs::ConversationPatch::replace(index, std::move(*updated)));
            log()->debug("Created approval {} for tool '{}' at entry index {}", request.id, request.tool_name, index);
            // The run may have ended while its entry was awaited: its end took the store
            // out of the map before it ended the run's approvals, so a store that is gone
            // now means that end may have missed this one.
            if (!co_await store_of(process_id)) end_for_process(process_id);
        } else {
            log()->warn("No matching tool use entry found for approval request: tool='{}', execution_process_id={}",
                        request.tool_name, process_id);
        }
    } else {
        log()->warn("No msg_store found for execution_process_id: {}", process_id);
    }

    spawn_timeout_watcher(request.id, request.timeout_at, waiter);
    trigger_task_recalculation(db, std::move(config), process_id, "approval_created");
    // Without a registered approval nobody can answer: the waiter resolves to "timed_out".
    unstored.reset();
    co_return std::pair<ApprovalRequest, ApprovalWaiter>(std::move(request), std::move(waiter));
}

asio::awaitable<RespondOutcome> Approvals::respond(db::DatabaseService db, config::Config config, std::string id,
                                                   ApprovalResponse response) {
    const ApprovalStatus status = response.status;

    // Taken out first: of two answers, or an answer and the time-out or the run's end,
    // the one that takes it decides, and whatever this answer turns out to be, the
    // agent is released with it rather than left waiting.
    std::optional<PendingApprovalRecord> record = pending_->remove(id);
    if (!record) {
        if (ended_->contains(id)) throw ApprovalError::run_ended();
        if (completed_->contains(id)) throw ApprovalError::already_completed();
        throw ApprovalError::not_found();
    }
    changes_->send(removed_patch(id));
    completed_->insert(id, status);

    // The entry shows the answer before the agent is released: an agent that goes on
    // at once can end its run and close its store first, and the conversation would
    // then show the approval as pending for good. A failure here still releases it.
    std::exception_ptr entry_failure;
    try {
        if (MsgStorePtr store = co_await store_of(record->execution_process_id)) {
            auto tool_status = logs::ToolStatus::from_approval_status(status);
            if (!tool_status) throw ApprovalError::custom("Invalid approval status");
            auto updated = record->entry.with_tool_status(*tool_status);
            if (!updated) throw ApprovalError::no_tool_use_entry();
            store->push_patch(logs::ConversationPatch::replace(record->entry_index, std::move(*updated)));
        } else {
            log()->warn("No msg_store found for execution_process_id: {}", record->execution_process_id);
        }
    } catch (...) {
        entry_failure = std::current_exception();
    }
    record->response_tx.send(status);
    if (entry_failure) std::rethrow_exception(entry_failure);

    if (status.kind() == ApprovalStatus::Kind::Approved || status.kind() == ApprovalStatus::Kind::Denied) {
        std::optional<db::models::ExecutionContext> ctx;
        try {
            ctx = co_await db::models::ExecutionProcess::load_context(db.pool(), record->execution_process_id);
        } catch (const std::exception& e) {
            log()->error("Failed to load execution process {} of approval {}: {}", record->execution_process_id, id,
                         e.what());
        }
        if (ctx && ctx->task.status == db::models::TaskStatus::InReview) {
            try {
                co_await db::models::Task::update_status(db.pool(), ctx->task.id, db::models::TaskStatus::InProgress);
            } catch (const std::exception& e) {
                log()->warn("Failed to update task status to InProgress after approval response: {}", e.what());
            }
        }
    }

    trigger_task_recalculation(db, std::move(config), record->execution_process_id, "approval_responded");
    co_return RespondOutcome{status, std::move(record->tool_name), record->execution_process_id};
}

std::size_t Approvals::end_for_process(Uuid execution_process_id) {
    std::vector<std::string> ids;
    pending_->any_of([&](const std::string& id, const PendingApprovalRecord& r) {
        if (r.execution_process_id == execution_process_id) ids.push_back(id);
        return false;
    });
    std::size_t ended = 0;
    for (const auto& id : ids) {
        // Marked before it leaves the pending list: an answer that finds it gone is
        // told why.
        ended_->insert(id, execution_process_id);
        std::optional<PendingApprovalRecord> record = pending_->remove(id);
        if (!record) {
            // Answered or timed out meanwhile: that outcome stands.
            ended_->remove(id);
            continue;
        }
        ++ended;
        const auto status = ApprovalStatus::denied(std::string(kRunEndedReason));
        completed_->insert(id, status);
        changes_->send(removed_patch(id));
        // Whoever still waits in the ended run is let go rather than kept for the hour.
        record->response_tx.send(status);
        log()->debug("Approval {} for tool '{}' ended with its execution process {}", id, record->tool_name,
                     execution_process_id);
    }
    return ended;
}

void Approvals::spawn_timeout_watcher(std::string id, DateTime timeout_at, ApprovalWaiter waiter) {
    auto remaining = timeout_at - DateTime::now();
    if (remaining < std::chrono::nanoseconds::zero()) remaining = std::chrono::nanoseconds::zero();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
    // The task races the answer against its timer: a strand of its own keeps the two
    // completions apart.
    asio::co_spawn(asio::make_strand(executor_),
                   timeout_task(shared_from_this(), std::move(id), deadline, std::move(waiter)), asio::detached);
}

asio::awaitable<void> Approvals::timeout_task(std::shared_ptr<Approvals> self, std::string id,
                                              std::chrono::steady_clock::time_point deadline, ApprovalWaiter waiter) {
    using namespace asio::experimental::awaitable_operators;
    try {
        ApprovalStatus status = ApprovalStatus::timed_out();
        if (auto ready = waiter.try_get()) {
            status = *ready;
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
            auto answer = waiter.wait();
            auto expiry = timer.async_wait(asio::use_awaitable);
            auto first = co_await (std::move(answer) || std::move(expiry));
            if (first.index() == 0) {
                status = std::get<0>(first);
            } else if (auto late = waiter.try_get()) {
                status = *late;
            }
        }

        // An answer that took the pending record first owns the outcome: a time-out
        // never overwrites it.
        self->completed_->insert_if_absent(id, status);
        if (status.kind() != ApprovalStatus::Kind::TimedOut) co_return;

        std::optional<PendingApprovalRecord> record = self->pending_->remove(id);
        if (!record) co_return;
        self->changes_->send(removed_patch(id));
        if (!record->response_tx.send(ApprovalStatus::timed_out())) {
            log()->debug("approval '{}' timeout notification receiver dropped", id);
        }
        MsgStorePtr store = co_await self->store_of(record->execution_process_id);
        if (!store) {
            log()->warn("No msg_store found for execution_process_id: {}", record->execution_process_id);
            co_return;
        }
        auto updated = record->entry.with_tool_status(logs::ToolStatus(logs::StatusTimedOut{}));
        if (!updated) {
            log()->warn("Timed out approval '{}' but couldn't update tool status (no tool-use entry).", id);
            co_return;
        }
        store->push_patch(logs::ConversationPatch::replace(record->entry_index, std::move(*updated)));
    } catch (const std::exception& e) {
        log()->error("Approval '{}' timeout task failed: {}", id, e.what());
    }
}

void Approvals::trigger_task_recalculation(db::DatabaseService db, config::Config config, Uuid execution_process_id,
                                           std::string reason) {
    asio::co_spawn(executor_,
                   recalculation_task(shared_from_this(), std::move(db), std::move(config), execution_process_id,
                                      std::move(reason)),
                   asio::detached);
}

asio::awaitable<void> Approvals::recalculation_task(std::shared_ptr<Approvals> self, db::DatabaseService db,
                                                    config::Config config, Uuid execution_process_id,
                                                    std::string reason) {
    std::optional<db::models::ExecutionContext> ctx;
    try {
        ctx = co_await db::models::ExecutionProcess::load_context(db.pool(), execution_process_id);
    } catch (const std::exception& e) {
        log()->warn("Failed to load execution process context for {}: {}", reason, e.what());
        co_return;
    }
    try {
        if (self->options_.recalculate) {
            self->options_.recalculate(std::move(db), std::move(config), ctx->task.id, std::move(reason));
        } else {
            task::TaskStatusCalculator::spawn_recalculation(self->executor_, std::move(db), std::move(config), self,
                                                            ctx->task.id, std::move(reason));
        }
    } catch (const std::exception& e) {
        log()->error("Failed to start task status recalculation for {}: {}", ctx->task.id, e.what());
    }
}

}  // namespace orvanta::services::approvals
