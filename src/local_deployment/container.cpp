#include "local_deployment/container.hpp"

#include <algorithm>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/error.hpp"
#include "db/models/executor_session.hpp"
#include "deployment/container_error.hpp"
#include "executors/action_spawn.hpp"
#include "executors/env.hpp"
#include "executors/error.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"
#include "executors/logs/patch.hpp"
#include "utils/log.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::Chat;
using db::models::ExecutionProcess;
using deployment::ContainerError;
using utils::log_msg::Finished;
using utils::log_msg::LogMsg;
using utils::log_msg::SessionId;
using utils::log_msg::Stderr;

namespace {

auto log() { return utils::logger("local_deployment::container"); }

bool uses_approval_bridge(const executors::ExecutorAction& action) {
    auto profile = deployment::coding_agent_profile(action);
    return profile && (profile->executor == executors::BaseCodingAgent::ClaudeCode ||
                       profile->executor == executors::BaseCodingAgent::Codex ||
                       // The ACP agents' permission requests go to the user as well.
                       profile->executor == executors::BaseCodingAgent::Gemini ||
                       profile->executor == executors::BaseCodingAgent::QwenCode);
}

}  // namespace

LocalContainerService::LocalContainerService(asio::any_io_executor executor, db::DatabaseService db,
                                             std::shared_ptr<deployment::MsgStoreMap> msg_stores,
                                             std::shared_ptr<services::config::SharedConfig> config,
                                             ContainerTimings timings)
    : executor_(std::move(executor)),
      db_(std::move(db)),
      msg_stores_(std::move(msg_stores)),
      config_(std::move(config)),
      timings_(timings) {
    const auto& file = db_.pool().file();
    if (!file.empty() && file.native() != ":memory:" && file.has_parent_path()) {
        spill_dir_ = file.parent_path() / "log-spill";
    }
}

void LocalContainerService::attach_hooks(deployment::DeploymentHooks hooks) {
    hooks.require_complete();
    hooks_ = std::move(hooks);
}

std::optional<deployment::StopOutcome> LocalContainerService::stop_claim(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    auto it = claims_.find(id);
    if (it == claims_.end()) return std::nullopt;
    return it->second;
}

void LocalContainerService::set_stop_claim(const Uuid& id, deployment::StopOutcome outcome) {
    std::lock_guard lock(claims_mu_);
    claims_.insert_or_assign(id, outcome);
}

void LocalContainerService::clear_stop_claim(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    claims_.erase(id);
}

std::filesystem::path LocalContainerService::chat_to_current_dir(const Chat& chat) const {
    return chat.container_ref ? std::filesystem::path(*chat.container_ref) : std::filesystem::path();
}

asio::awaitable<void> LocalContainerService::start_execution_inner(Chat chat, ExecutionProcess process,
                                                                   executors::ExecutorAction action) {
    if (!chat.container_ref) throw ContainerError::other("Container ref not found for task chat");
    const std::filesystem::path current_dir(*chat.container_ref);

    std::shared_ptr<executors::ExecutorApprovalService> approvals =
        uses_approval_bridge(action) ? hooks_.approvals->executor_bridge(process.id)
                                     : std::make_shared<executors::NoopExecutorApprovalService>();
    executors::ExecutionEnv env;

    std::optional<db::models::Task> task;
    std::optional<db::models::Project> project;
    try {
        task = co_await Chat::parent_task(pool(), chat);
        if (task) project = co_await db::models::Task::parent_project(pool(), *task);
    } catch (const db::DatabaseError& e) {
        throw ContainerError::database(e);
    }
    if (!task) throw ContainerError::other("Task not found for task chat");
    if (!project) throw ContainerError::other("Project not found for task");

    env.insert("OV_PROJECT_NAME", project->name);
    env.insert("OV_PROJECT_ID", project->id.to_string());
    env.insert("OV_TASK_ID", task->id.to_string());
    env.insert("OV_CHAT_ID", chat.id.to_string());
    if (chat.branch) env.insert("OV_CHAT_BRANCH", *chat.branch);
    // Whatever the group starts carries this, so that a server started after a crash
    // can tell the survivors of this run from unrelated processes.
    env.insert(std::string(executors::kExecutionMarkerVar), process.id.to_string());

    // The store exists before the child, so that whatever happens next, the failure
    // path of the start finds it, writes the failure into it and ends it.
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    auto process_log = std::make_shared<ProcessLog>(process.id, store, db_, executor_, spill_dir_);
    co_await msg_stores_->insert(process.id, store);
    co_await logs_->insert(process.id, process_log);

    std::optional<executors::SpawnedProcess> spawned;
    try {
        spawned = co_await executors::spawn(action, current_dir, std::move(approvals), env);
    } catch (const executors::ExecutorError& e) {
        throw ContainerError::executor(e);
    }

    auto& child = spawned->group_child;
    if (auto out = child.take_stdout()) process_log->spawn_reader(std::move(*out), false);
    if (auto err = child.take_stderr()) process_log->spawn_reader(std::move(*err), true);
    {
        // The record lets a later start end this group should the server die first;
        // without it the marker alone still finds the group.
        std::optional<std::string> error;
        std::optional<std::string> leader = executors::process_identity(child.id());
        try {
            co_await ExecutionProcess::record_process_group(pool(), process.id, child.id(), std::move(leader));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) log()->warn("Failed to record the process group of execution {}: {}", process.id, *error);
    }

    co_await children_->insert(process.id, std::make_shared<ChildHandle>(std::move(child)));
    if (spawned->interrupt_request) {
        co_await interrupts_->insert(process.id,
                                     std::make_shared<InterruptSender>(std::move(*spawned->interrupt_request)));
    }
    spawn_exit_monitor(process.id, std::move(spawned->finish_signal));
}

asio::awaitable<void> LocalContainerService::finish_failed_start(Uuid id, std::string message) {
    if (auto process_log = co_await logs_->get(id)) {
        (*process_log)->push(LogMsg(Stderr{std::move(message)}));
    } else if (auto store = co_await msg_stores_->get(id)) {
        (*store)->push(LogMsg(Stderr{std::move(message)}));
    }
    co_await finish_process_log(id, false);
    co_await interrupts_->remove(id);
    // A child registered before the failure has no monitor of its own to reap it.
    if (auto handle = co_await children_->remove(id)) {
        auto guard = co_await (*handle)->lock.write();
        (void)co_await (*handle)->child.kill();
    }
}

asio::awaitable<void> LocalContainerService::finish_process_log(Uuid id, bool pause_for_subscribers,
                                                                bool output_waited) {
    if (auto process_log = co_await logs_->remove(id)) {
        // What the group wrote just before it ended belongs in the log; a descendant
        // that escaped the group may keep the pipe open, so the wait is bounded.
        const auto drain = std::min(timings_.output_drain, std::chrono::milliseconds(2000));
        if (!output_waited && !co_await (*process_log)->wait_output_closed(drain)) {
            log()->debug("Output of execution {} still open; ending its log anyway", id);
        }
        co_await (*process_log)->finish();
    }
    auto guard = co_await msg_stores_->lock().write();
    auto& entries = msg_stores_->entries();
    auto it = entries.find(id);
    if (it == entries.end()) co_return;
    auto store = std::move(it->second);
    entries.erase(it);
    store->push_finished();
    if (!pause_for_subscribers) co_return;
    // The map stays locked for the pause, so that no new subscriber joins a log that is ending.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings_.store_release_pause);
    co_await timer.async_wait(asio::use_awaitable);
    if (const auto holders = store.use_count() - 1; holders > 0) {
        log()->error("Message store of execution {} still has {} other holder(s) after the process ended", id,
                     holders);
    }
}

void LocalContainerService::push_error_to_log(Uuid id, const std::string& text) {
    auto process_log = logs_->try_get(id);
    auto store = process_log ? (*process_log)->store() : msg_stores_->try_get(id).value_or(nullptr);
    if (!store) return;
    executors::logs::NormalizedEntry entry{utils::DateTime::now().to_rfc3339(), executors::logs::ErrorMessage{},
                                           text, std::nullopt};
    auto provider = executors::logs::EntryIndexProvider::start_from(*store);
    executors::logs::add_normalized_entry(store, provider, entry);
    if (process_log) (*process_log)->push(LogMsg(Stderr{text}));
    else store->push(LogMsg(Stderr{text}));
}

void LocalContainerService::spawn_stream_raw_logs_to_db(Uuid id) {
    // Standard output and error reach the stored log through the process's ProcessLog;
    // this task keeps the agent's session id on its executor session.
    auto store = msg_stores_->try_get(id).value_or(nullptr);
    if (!store) return;
    auto stream = std::make_shared<utils::msg_store::LogStream>(store->history_plus_stream());
    std::weak_ptr<utils::msg_store::MsgStore> weak = store;
    store.reset();
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), id, stream, weak]() -> asio::awaitable<void> {
            std::optional<std::string> written;
            auto write = [&](std::string session_id) -> asio::awaitable<void> {
                if (written == session_id) co_return;
                std::optional<std::string> error;
                try {
                    co_await db::models::ExecutorSession::update_session_id(self->pool(), id, session_id);
                    written = session_id;
                } catch (const std::exception& e) {
                    error = e.what();
                }
                if (error) {
                    log()->error("Failed to update session_id {} for execution process {}: {}", session_id, id,
                                 *error);
                }
            };
            for (;;) {
                auto item = co_await stream->next();
                if (!item || !item->ok()) break;
                if (const auto* s = item->value().get_if<SessionId>()) co_await write(s->id);
                if (item->value().is<Finished>()) break;
            }
            // A subscriber that fell behind may have skipped a session id; the history has them in order.
            if (auto store = weak.lock()) {
                std::optional<std::string> last;
                for (const auto& m : store->get_history()) {
                    if (const auto* s = m.get_if<SessionId>()) last = s->id;
                }
                store.reset();
                if (last) co_await write(*last);
            }
        },
        asio::detached);
}

asio::awaitable<void> LocalContainerService::recover_interrupted_executions() {
    std::vector<db::models::RecordedProcessGroup> recorded;
    std::optional<std::string> error;
    try {
        recorded = co_await ExecutionProcess::find_running_process_groups(pool());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to read the process groups of interrupted executions: {}", *error);

    std::vector<executors::InterruptedExecution> interrupted;
    for (const auto& r : recorded) {
        executors::InterruptedExecution e;
        e.execution_id = r.id.to_string();
        if (r.group_id) e.group_id = static_cast<pid_t>(*r.group_id);
        e.leader = r.leader;
        interrupted.push_back(std::move(e));
    }
    std::vector<executors::ProcessGroupChild::StopStep> steps{{SIGINT, timings_.signal_grace},
                                                              {SIGTERM, timings_.signal_grace}};
    auto ended = co_await executors::end_interrupted_groups(std::move(interrupted), std::move(steps));
    if (!ended.empty()) log()->info("Ended {} process group(s) left running by an earlier run", ended.size());

    if (!spill_dir_) co_return;
    error.reset();
    try {
        const std::filesystem::path dir = *spill_dir_;
        co_await db::models::ExecutionProcessLogs::replay_spills(pool(), dir);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to replay the spilled logs of an earlier run: {}", *error);
}

}  // namespace orvanta::local_deployment
