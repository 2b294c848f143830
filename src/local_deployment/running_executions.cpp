#include "local_deployment/running_executions.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/error.hpp"
#include "deployment/container_error.hpp"
#include "deployment/execution_process_service.hpp"
#include "db/models/executor_session.hpp"
#include "executors/profile.hpp"
#include "services/model_json/diagnostic.hpp"
#include "utils/blocking.hpp"
#include "utils/json/writer.hpp"
#include "executors/action_spawn.hpp"
#include "executors/agents/coding_agent.hpp"
#include "executors/env.hpp"
#include "executors/error.hpp"
#include "utils/file_read.hpp"
#include "utils/file_replace.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using db::models::Chat;
using db::models::ExecutionProcess;
using deployment::ContainerError;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;

namespace {

auto log() { return utils::logger("local_deployment::running_executions"); }

// Whether the action runs an agent that asks the user before it uses a tool.
bool asks_for_approvals(const executors::ExecutorAction& action) {
    auto profile = deployment::coding_agent_profile(action);
    return profile && executors::takes_approvals(profile->executor);
}

// The record of the groups an earlier run left that are still being ended, beside
// the database: one line per execution, its id, its group and its leader's identity
// (each may be empty), separated by tabs.
constexpr const char* kInterruptedRecordName = "interrupted-groups";

// Lines that name no execution are passed over and counted in `passed_over`.
std::vector<executors::InterruptedExecution> read_interrupted_record(const std::filesystem::path& path,
                                                                     std::size_t& passed_over) {
    std::vector<executors::InterruptedExecution> out;
    passed_over = 0;
    std::optional<std::string> text;
    try {
        text = utils::files::read_regular_file_if_exists(path);
    } catch (const std::exception& e) {
        log()->warn("Failed to read the list of process groups left by an earlier run: {}", e.what());
    }
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(std::min(nl + 1, rest.size()));
        const auto t1 = line.find('\t');
        const auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (line.empty()) continue;
        const auto id = t2 == std::string_view::npos ? std::nullopt : Uuid::parse(line.substr(0, t1));
        if (!id) {
            ++passed_over;  // not ours to signal: a marker must be an execution's id
            continue;
        }
        executors::InterruptedExecution e;
        e.execution_id = id->to_string();
        long group = 0;
        const auto g = line.substr(t1 + 1, t2 - t1 - 1);
        if (auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), group);
            ec == std::errc() && end == g.data() + g.size() && group > 1) {
            e.group_id = static_cast<pid_t>(group);
        }
        if (const auto leader = line.substr(t2 + 1); !leader.empty()) e.leader = std::string(leader);
        out.push_back(std::move(e));
    }
    return out;
}

// Writes the record whole (owner-only); the error's text when it could not. It is
// not flushed to the disk: it names processes that outlived a server, and none
// outlives the machine's own stop, which is all that the disk would be for. The
// system's file cache keeps it for the next start after any end of the server.
std::optional<std::string> write_interrupted_record(const std::filesystem::path& path,
                                                    const std::vector<executors::InterruptedExecution>& list) {
    std::string text;
    for (const auto& e : list) {
        text += e.execution_id;
        text += '\t';
        if (e.group_id) text += std::to_string(*e.group_id);
        text += '\t';
        if (e.leader) text += *e.leader;
        text += '\n';
    }
    const utils::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::string(std::strerror(errno));
    const auto replaced = utils::files::replace_in_folder(
        dir.get(), path.filename().string(), 0600, utils::files::Sync::Later,
        [&text](int fd) { return utils::files::write_all(fd, text); });
    if (replaced.error != 0) return std::string("cannot ") + replaced.step + " it: " + std::strerror(replaced.error);
    return std::nullopt;
}

}  // namespace

RunningExecutions::RunningExecutions(asio::any_io_executor executor, const db::DatabaseService& db,
                                     const services::config::SharedConfig& config,
                                     const deployment::DeploymentHooks& hooks, const ContainerTimings& timings,
                                     ChatWorktrees& worktrees, ExecutionLogs& logs, ContainerHold hold)
    : executor_(std::move(executor)),
      db_(db),
      config_(config),
      hooks_(hooks),
      timings_(timings),
      worktrees_(worktrees),
      logs_(logs),
      hold_(std::move(hold)) {}

std::optional<deployment::StopOutcome> RunningExecutions::stop_claim(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    auto it = claims_.find(id);
    if (it == claims_.end()) return std::nullopt;
    return it->second;
}

void RunningExecutions::set_stop_claim(const Uuid& id, deployment::StopOutcome outcome) {
    std::lock_guard lock(claims_mu_);
    claims_.insert_or_assign(id, outcome);
}

void RunningExecutions::clear_stop_claim(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    claims_.erase(id);
}

bool RunningExecutions::starting(const Uuid& id) {
    std::lock_guard lock(claims_mu_);
    return starting_.contains(id);
}

namespace {

// Whether a write failed for a row it refers to that is no longer there.
bool refers_to_missing_row(const std::string& text) {
    return text.find("FOREIGN KEY constraint failed") != std::string::npos;
}

}  // namespace

void RunningExecutions::refuse_when_stopping() const {
    if (stopping_.load()) throw ContainerError::stopping("The server is stopping: no run starts now");
}

asio::awaitable<ExecutionProcess> RunningExecutions::start(TurnPlace place, executors::ExecutorAction action,
                                                          ExecutionProcessRunReason reason) {
    refuse_when_stopping();
    const Chat& chat = place.chat;
    const auto& task = place.task;
    if (task.status != db::models::TaskStatus::InProgress && reason != ExecutionProcessRunReason::DevServer) {
        try {
            co_await db::models::Task::update_status(pool(), task.id, db::models::TaskStatus::InProgress);
        } catch (...) {
            deployment::rethrow_as_container_error();
        }
    }

    std::optional<std::string> before_head;
    if (chat.container_ref) {
        try {
            const std::filesystem::path folder(*chat.container_ref);
            const auto& git_service = worktrees_.git();
            before_head = co_await utils::spawn_blocking([&] { return git_service.get_head_info(folder).oid; });
        } catch (const std::exception&) {
            before_head.reset();  // an unreadable HEAD never fails the start
        }
    }

    db::models::CreateExecutionProcess create_record{chat.id, utils::json::to_json(action), reason};
    const Uuid id = Uuid::new_v4();
    auto& status_hook = *hooks_.task_status;
    // The row is listed running before the child exists: a stop meanwhile waits for this.
    struct UnderWay {
        RunningExecutions& self;
        const Uuid id;
        UnderWay(RunningExecutions& s, Uuid i) : self(s), id(i) {
            std::lock_guard lock(self.claims_mu_);
            self.starting_.insert(id);
        }
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        ~UnderWay() {
            std::lock_guard lock(self.claims_mu_);
            self.starting_.erase(id);
        }
    };
    const UnderWay under_way(*this, id);

    // Closes the row of a start that cannot go on; a failure here is only logged,
    // the start-up recovery marks what is left running.
    auto mark_failed = [this, id, &status_hook]() -> asio::awaitable<void> {
        try {
            co_await deployment::execution_process_service::update_completion(pool(), status_hook, id,
                                                                              ExecutionProcessStatus::Failed,
                                                                              std::nullopt);
        } catch (const std::exception& e) {
            log()->error("Failed to mark execution process {} as failed: {}", id, e.what());
        }
    };

    // The store first: a viewer that opens the run's log the moment its row is listed
    // finds the live store, not a run without a log.
    auto process_log = co_await logs_.open(id);

    std::optional<ExecutionProcess> process;
    std::optional<std::string> create_error;
    try {
        process = co_await deployment::execution_process_service::create_execution_process(
            pool(), status_hook, std::move(create_record), id, std::move(before_head), task.id);
    } catch (const std::exception& e) {
        create_error = e.what();
    }
    if (create_error) {
        // The insert may have gone through before the read-back failed; a row that
        // was never written gets nothing of its log stored: its store is closed.
        bool written = false;
        try {
            written = (co_await ExecutionProcess::find_by_id(pool(), id)).has_value();
        } catch (const std::exception&) {
            written = false;
        }
        if (!written) {
            if (auto unwritten = co_await logs_.process_logs().remove(id)) co_await (*unwritten)->finish();
        }
        co_await finish_failed_start(id, fmt::format("Failed to start execution: {}", *create_error));
        if (written) co_await mark_failed();
        if (!written && refers_to_missing_row(*create_error)) throw ContainerError::gone("Task not found");
        throw ContainerError::other(*create_error);
    }

    if (deployment::coding_agent_profile(action)) {
        std::optional<std::string> prompt;
        if (const auto* r = std::get_if<executors::CodingAgentInitialRequest>(&action.typ)) prompt = r->prompt;
        if (const auto* r = std::get_if<executors::CodingAgentFollowUpRequest>(&action.typ)) prompt = r->prompt;
        const Uuid session_id = Uuid::new_v4();
        log()->debug(
            "Creating executor session: id={}, chat_id={}, execution_process_id={}, external_session_id=None (will be "
            "set later)",
            session_id, chat.id, id);
        std::optional<ContainerError> session_error;
        try {
            db::models::CreateExecutorSession session{chat.id, id, std::move(prompt)};
            co_await db::models::ExecutorSession::create(pool(), std::move(session), session_id);
        } catch (const db::DatabaseError& e) {
            session_error = ContainerError::database(e);
        } catch (const std::exception& e) {
            session_error = ContainerError::other(e.what());
        }
        if (session_error) {
            co_await finish_failed_start(id, fmt::format("Failed to start execution: {}", session_error->what()));
            co_await mark_failed();
            throw *session_error;
        }
    }

    std::optional<ContainerError> spawn_error;
    try {
        co_await spawn_recorded(place, *process, action);
    } catch (...) {
        try {
            deployment::rethrow_as_container_error();
        } catch (const ContainerError& e) {
            spawn_error = e;
        }
    }

    if (auto profile = deployment::coding_agent_profile(action)) {
        if (auto store = co_await logs_.msg_stores().get(id)) {
            auto agent = executors::ExecutorConfigs::get_cached().get_coding_agent(*profile);
            if (agent) {
                try {
                    agent->normalize_logs(*store, worktrees_.chat_to_current_dir(chat));
                } catch (const std::exception& e) {
                    log()->error("Failed to start log normalization for {}: {}", id, e.what());
                }
            } else {
                log()->error("Failed to resolve profile '{}' for normalization",
                             services::records::debug_form(*profile));
            }
        }
    }

    if (!spawn_error) {
        logs_.spawn_session_id_writer(id);
        co_return std::move(*process);
    }

    co_await finish_failed_start(id, fmt::format("Failed to start execution: {}", spawn_error->what()));
    co_await mark_failed();
    throw *spawn_error;
}

asio::awaitable<void> RunningExecutions::spawn_recorded(const TurnPlace& place, const ExecutionProcess& process,
                                                      const executors::ExecutorAction& action) {
    const Chat& chat = place.chat;
    // An agent of the earlier run may still work in this very worktree.
    co_await interrupted_groups_ended();
    if (!chat.container_ref) throw ContainerError::other("Container ref not found for task chat");
    const std::filesystem::path current_dir(*chat.container_ref);

    // An agent that asks gets the bridge to the user, and one that does not gets nothing:
    // no request is ever answered without the user.
    std::shared_ptr<executors::ExecutorApprovalService> approvals;
    if (asks_for_approvals(action)) {
        if (!hooks_.approvals) throw ContainerError::other("No approval service for an agent that asks for approvals");
        approvals = hooks_.approvals->executor_bridge(process.id);
    }
    executors::ExecutionEnv env;

    // The door read them for this start: the task is there, the project may not be.
    const db::models::Task* task = &place.task;
    const auto& project = place.project;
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
    std::shared_ptr<ProcessLog> process_log;
    if (auto opened = co_await logs_.process_logs().get(process.id)) process_log = std::move(*opened);
    else process_log = co_await logs_.open(process.id);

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

    {
        executors::InterruptedExecution run;
        run.execution_id = process.id.to_string();
        run.group_id = child.id();
        run.leader = executors::process_identity(child.id());
        run.worktree = current_dir;
        remember_run(process.id, std::move(run));
    }
    co_await children_->insert(process.id, std::make_shared<ChildHandle>(std::move(child), current_dir));
    if (spawned->interrupt_request) {
        co_await interrupts_->insert(process.id,
                                     std::make_shared<InterruptSender>(std::move(*spawned->interrupt_request)));
    }
    spawn_exit_monitor(process.id, std::move(spawned->finish_signal));
}

asio::awaitable<void> RunningExecutions::finish_failed_start(Uuid id, std::string message) {
    co_await logs_.push_stderr(id, std::move(message));
    co_await logs_.finish(id, false);
    co_await interrupts_->remove(id);
    // A child registered before the failure has no monitor of its own to reap it.
    if (auto handle = co_await children_->remove(id)) {
        auto guard = co_await (*handle)->lock.write();
        (void)co_await (*handle)->child.kill();
    }
    // What a start that failed half-way had begun may have left its group already.
    co_await end_run_processes(id);
    forget_run(id);
}

std::optional<std::filesystem::path> RunningExecutions::interrupted_record_path() const {
    const auto& file = db_.pool().file();
    if (file.empty() || file.native() == ":memory:" || !file.has_parent_path()) return std::nullopt;
    return file.parent_path() / kInterruptedRecordName;
}

asio::awaitable<void> RunningExecutions::end_interrupted_groups() {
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
    // What an earlier start was still ending when it was stopped: its rows are closed
    // already, and only this record still names them.
    const auto record = interrupted_record_path();
    if (record) {
        std::size_t passed_over = 0;
        auto reading = [path = *record, &passed_over] { return read_interrupted_record(path, passed_over); };
        auto kept = co_await utils::spawn_blocking(std::move(reading));
        if (passed_over > 0) {
            log()->warn("The list of process groups left by an earlier run ({}) has {} line(s) that name no execution; "
                        "they are passed over",
                        record->string(), passed_over);
        }
        for (auto& e : kept) {
            const bool known = std::any_of(interrupted.begin(), interrupted.end(),
                                           [&](const auto& i) { return i.execution_id == e.execution_id; });
            if (!known) interrupted.push_back(std::move(e));
        }
    }
    // Nothing recorded running: no process can carry a marker worth a look, and a
    // record that names nothing is of no use to the next start either.
    if (interrupted.empty()) {
        if (record) {
            std::error_code ec;
            std::filesystem::remove(*record, ec);
        }
        co_return;
    }
    // Kept until they are gone, before their rows are closed: a start stopped before
    // the end leaves them to the next one.
    if (record) {
        auto writing = [path = *record, interrupted] { return write_interrupted_record(path, interrupted); };
        const std::optional<std::string> failure = co_await utils::spawn_blocking(std::move(writing));
        if (failure) {
            log()->warn("Failed to keep the list of process groups left by an earlier run: {}", *failure);
        }
    }
    // The list is fixed here, before anything new can run: a start waits for the
    // gate, so no execution of this server exists while the groups are sought, and
    // none of its rows is among those read.
    auto gate = co_await interrupted_gate_.write();
    {
        std::lock_guard lock(runs_mu_);
        interrupted_ = interrupted;
    }
    asio::co_spawn(executor_, end_groups_in_background(std::move(interrupted), std::move(gate), hold_()),
                   asio::detached);
}

asio::awaitable<void> RunningExecutions::end_groups_in_background(std::vector<executors::InterruptedExecution> groups,
                                                                  utils::AsyncRwLock::WriteGuard gate,
                                                                  std::shared_ptr<const void> keep) {
    auto steps = executors::ProcessGroupChild::stop_steps(timings_.signal_grace);
    std::vector<pid_t> ended;
    std::optional<std::string> error;
    try {
        ended = co_await executors::end_interrupted_groups(std::move(groups), std::move(steps));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log()->error("Failed to end the process groups of interrupted executions: {}", *error);
    if (!ended.empty()) log()->info("Ended {} process group(s) left running by an earlier run", ended.size());
    {
        std::lock_guard lock(runs_mu_);
        interrupted_.clear();
    }
    if (const auto record = interrupted_record_path(); record && !error) {
        auto removing = [path = *record] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return ec;
        };
        const std::error_code ec = co_await utils::spawn_blocking(std::move(removing));
        if (ec) {
            log()->warn("Failed to remove the list of process groups left by an earlier run: {}", ec.message());
        }
    }
    gate.release();
    (void)keep;
}

void RunningExecutions::remember_run(const Uuid& id, executors::InterruptedExecution run) {
    std::lock_guard lock(runs_mu_);
    runs_.insert_or_assign(id, std::move(run));
}

void RunningExecutions::forget_run(const Uuid& id) {
    std::lock_guard lock(runs_mu_);
    runs_.erase(id);
}

asio::awaitable<void> RunningExecutions::interrupted_groups_ended() {
    auto pass = co_await interrupted_gate_.read();
}

}  // namespace orvanta::local_deployment
