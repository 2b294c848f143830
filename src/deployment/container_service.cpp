#include "deployment/container_service.hpp"

#include <limits>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/error.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/models/executor_session.hpp"
#include "db/models/workflows.hpp"
#include "deployment/execution_process_service.hpp"
#include "services/model_json/diagnostic.hpp"
#include "executors/error.hpp"
#include "executors/agents/coding_agent.hpp"
#include "executors/profile.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_service.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/json/record.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"
#include "utils/runtime.hpp"

namespace orvanta::deployment {

namespace asio = boost::asio;
using db::models::Chat;
using db::models::ExecutionContext;
using db::models::ExecutionProcess;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;
using db::models::Task;
using executors::CodingAgentFollowUpRequest;
using executors::CodingAgentInitialRequest;
using executors::ExecutorAction;
using executors::ExecutorProfileId;
using executors::ScriptRequest;
using utils::log_msg::Finished;
using utils::log_msg::JsonPatch;
using utils::log_msg::LogMsg;
using utils::log_msg::SessionId;
using utils::log_msg::Stderr;
using utils::log_msg::Stdout;
using utils::msg_store::LogItem;
using utils::msg_store::MsgStore;

namespace {

auto log() { return utils::logger("deployment::container_service"); }

// Runs `op`, turning whatever it throws into a ContainerError.
template <class T>
asio::awaitable<T> as_container(asio::awaitable<T> op) {
    try {
        co_return co_await std::move(op);
    } catch (...) {
        rethrow_as_container_error();
    }
}

asio::awaitable<void> as_container(asio::awaitable<void> op) {
    try {
        co_await std::move(op);
    } catch (...) {
        rethrow_as_container_error();
    }
}

ContainerError row_not_found() { return ContainerError::database(db::RowNotFound()); }

// The items of `source` that `keep` accepts, in order; errors are dropped, except
// that the reader fell behind, which ends the stream. When `end_marker` is set, one
// Finished follows the end of `source`.
class FilterSource final : public LogStream::Source {
public:
    FilterSource(LogStream source, bool (*keep)(const LogMsg&), bool end_marker)
        : source_(std::move(source)), keep_(keep), end_marker_(end_marker) {}

    asio::awaitable<std::optional<LogItem>> next() override {
        for (;;) {
            if (auto ready = try_next()) co_return std::move(*ready);
            auto item = co_await source_.next();
            if (!item) co_return ended();
            if (passes(*item)) co_return std::move(*item);
        }
    }

    LogStream::Ready try_next() override {
        if (done_) return LogStream::Ready(std::in_place);
        for (;;) {
            auto ready = source_.try_next();
            if (!ready) return std::nullopt;
            if (!*ready) return LogStream::Ready(ended());
            if (passes(**ready)) return ready;
        }
    }

private:
    bool passes(const LogItem& item) {
        if (item.ok()) return keep_(item.value());
        if (!utils::msg_store::fell_behind(item)) return false;
        // What follows would have a hole: no end marker says the stream is whole.
        done_ = true;
        source_ = LogStream();
        return true;
    }

    std::optional<LogItem> ended() {
        if (done_) return std::nullopt;
        done_ = true;
        if (end_marker_) return LogItem(LogMsg(Finished{}));
        return std::nullopt;
    }

    LogStream source_;
    bool (*keep_)(const LogMsg&);
    bool end_marker_;
    bool done_ = false;
};

LogStream filter_stream(LogStream source, bool (*keep)(const LogMsg&), bool end_marker) {
    return LogStream(std::make_unique<FilterSource>(std::move(source), keep, end_marker));
}

bool is_raw_or_end(const LogMsg& m) { return m.is<Stdout>() || m.is<Stderr>() || m.is<Finished>(); }
bool is_patch(const LogMsg& m) { return m.is<JsonPatch>(); }

// The stored log of a process, parsed; nothing (logged) when it cannot be read.
asio::awaitable<std::optional<std::vector<LogMsg>>> read_stored_log(db::DbPool& pool, Uuid id) {
    std::optional<db::models::ExecutionProcessLogs> record;
    try {
        record = co_await db::models::ExecutionProcessLogs::find_by_execution_id(pool, id);
    } catch (const std::exception& e) {
        log()->error("Failed to fetch logs for execution {}: {}", id, e.what());
        co_return std::nullopt;
    }
    if (!record) co_return std::nullopt;
    try {
        std::vector<LogMsg> out;
        for (auto& m : db::models::ExecutionProcessLogs::parse_logs(*record)) {
            if (m.is<Stdout>() || m.is<Stderr>()) out.push_back(std::move(m));
        }
        co_return out;
    } catch (const std::exception& e) {
        log()->error("Failed to parse logs for execution {}: {}", id, e.what());
        co_return std::nullopt;
    }
}

// A stored log's output, read where it lies, then one end marker.
class StoredOutput final : public LogStream::Source {
public:
    explicit StoredOutput(StoredLog log) : log_(std::move(log)) {}

    asio::awaitable<std::optional<LogItem>> next() override { co_return *try_next(); }

    LogStream::Ready try_next() override {
        if (!log_) return LogStream::Ready(std::in_place);
        if (next_ < log_->size()) return LogStream::Ready(LogItem((*log_)[next_++]));
        log_.reset();
        return LogStream::Ready(LogItem(LogMsg(Finished{})));
    }

private:
    StoredLog log_;
    std::size_t next_ = 0;
};

LogStream stored_output(StoredLog log) { return LogStream(std::make_unique<StoredOutput>(std::move(log))); }

// The output a running process's store has dropped, read back from its stored log,
// then the store's own stream, which starts with the output message after it: a
// viewer that opens late, or opens again after it fell behind, gets the whole raw
// log once, in order. The stored log holds every output message the store was given,
// in the store's order, so the first `dropped` of them are the ones missing; what
// the database has yet to store of them is waited for. Should the store drop what
// this reader has yet to read, the reader goes back to the stored log for it: the
// log is read a piece at a time, so a slow reader costs a piece, not the log.
class StoredThenLiveOutput final : public LogStream::Source {
public:
    static constexpr std::size_t kPiece = 4u << 20;
    static constexpr auto kRetry = std::chrono::milliseconds(200);
    // The database takes a few seconds at most to catch up with a busy log; past
    // this without any growth the stored log is taken to be unable to give more.
    static constexpr auto kGiveUpAfter = std::chrono::seconds(30);

    StoredThenLiveOutput(db::DatabaseService db, Uuid id, std::weak_ptr<MsgStore> store, std::uint64_t dropped,
                         LogStream live)
        : db_(std::move(db)), id_(id), store_(std::move(store)), dropped_(dropped), live_(std::move(live)) {}

    asio::awaitable<std::optional<LogItem>> next() override {
        for (;;) {
            if (ended_) co_return std::nullopt;
            if (sent_ < dropped_) {
                co_return co_await next_from_log();
            }
            release_piece();
            auto item = co_await live_.next();
            if (auto given = from_live(std::move(item))) co_return std::move(*given);
        }
    }

    LogStream::Ready try_next() override {
        for (;;) {
            if (ended_) return LogStream::Ready(std::in_place);
            if (sent_ < dropped_) {
                std::optional<LogMsg> m;
                try {
                    m = next_in_piece();
                } catch (const std::exception&) {
                    return std::nullopt;  // next() says so
                }
                if (!m) return std::nullopt;
                ++sent_;
                return LogStream::Ready(LogItem(std::move(*m)));
            }
            release_piece();
            auto ready = live_.try_next();
            if (!ready) return std::nullopt;
            if (auto given = from_live(std::move(*ready))) return LogStream::Ready(std::move(*given));
        }
    }

private:
    // What a live item gives this reader: nothing when the store dropped what it had
    // yet to read, which is then read from the stored log.
    std::optional<std::optional<LogItem>> from_live(std::optional<LogItem> item) {
        if (!item || !utils::msg_store::fell_behind(*item)) {
            if (item && item->ok() && is_output(item->value())) ++sent_;
            return std::optional<std::optional<LogItem>>(std::in_place, std::move(item));
        }
        if (auto store = store_.lock()) {
            live_ = store->history_plus_stream(utils::msg_store::Kinds::Output, &dropped_);
        } else {
            // The process has ended and its log is stored whole: read it to its end.
            live_ = LogStream();
            dropped_ = std::numeric_limits<std::uint64_t>::max();
            to_end_ = true;
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<LogItem>> next_from_log() {
        auto waited_since = std::chrono::steady_clock::now();
        for (;;) {
            std::optional<std::string> failure;
            bool grew = false;
            try {
                if (auto m = next_in_piece()) {
                    ++sent_;
                    co_return LogItem(std::move(*m));
                }
                grew = co_await read_piece();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (grew) {
                waited_since = std::chrono::steady_clock::now();
                continue;
            }
            if (!failure && to_end_) {
                ended_ = true;
                co_return LogItem(LogMsg(Finished{}));
            }
            if (!failure && std::chrono::steady_clock::now() - waited_since >= kGiveUpAfter) {
                failure = "it holds " + std::to_string(sent_) + " of the " + std::to_string(dropped_) +
                          " output messages the live log dropped";
            }
            if (failure) {
                // Ends without an end marker: the viewer's socket closes, and the page
                // opens it again later.
                log()->error("Failed to read the stored log of execution {} for its raw viewer: {}", id_, *failure);
                ended_ = true;
                live_ = LogStream();
                release_piece();
                co_return std::nullopt;
            }
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(kRetry);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // The next output message of the piece at hand; none once it holds no whole line.
    std::optional<LogMsg> next_in_piece() {
        for (;;) {
            const auto nl = piece_.find('\n', offset_);
            if (nl == std::string::npos) return std::nullopt;
            std::string_view line(piece_.data() + offset_, nl - offset_);
            offset_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;
            auto m = LogMsg::from_json_text(line);
            if (is_output(m)) return m;
        }
    }

    // The next piece of the stored log from the first line not read; whether it holds
    // a line more than the last one did.
    asio::awaitable<bool> read_piece() {
        const std::uint64_t from = piece_start_ + offset_;
        std::size_t want = kPiece;
        for (;;) {
            auto piece = co_await db::models::ExecutionProcessLogs::read_bytes(db_.pool(), id_, from, want);
            if (!piece) co_return false;
            const bool whole_line = piece->find('\n') != std::string::npos;
            // A line longer than a piece: read a longer piece.
            if (!whole_line && piece->size() == want) {
                want *= 2;
                continue;
            }
            piece_ = std::move(*piece);
            piece_start_ = from;
            offset_ = 0;
            co_return whole_line;
        }
    }

    void release_piece() {
        if (piece_.capacity() == 0) return;
        piece_start_ += offset_;
        offset_ = 0;
        std::string().swap(piece_);
    }

    static bool is_output(const LogMsg& m) { return m.is<Stdout>() || m.is<Stderr>(); }

    db::DatabaseService db_;
    Uuid id_;
    std::weak_ptr<MsgStore> store_;
    std::uint64_t dropped_;
    LogStream live_;
    // The piece of the stored log at hand, from byte `piece_start_` of it.
    std::string piece_;
    std::uint64_t piece_start_ = 0;
    std::size_t offset_ = 0;
    // Output messages given so far, from the stored log and live.
    std::uint64_t sent_ = 0;
    bool to_end_ = false;
    bool ended_ = false;
};

bool is_coding_agent_request(const ExecutorAction& action) {
    return std::holds_alternative<CodingAgentInitialRequest>(action.typ) ||
           std::holds_alternative<CodingAgentFollowUpRequest>(action.typ);
}

}  // namespace

std::string_view run_reason_debug(ExecutionProcessRunReason reason) {
    switch (reason) {
        case ExecutionProcessRunReason::SetupScript: return "SetupScript";
        case ExecutionProcessRunReason::CleanupScript: return "CleanupScript";
        case ExecutionProcessRunReason::CodingAgent: return "CodingAgent";
        case ExecutionProcessRunReason::DevServer: return "DevServer";
        case ExecutionProcessRunReason::Terminal: return "Terminal";
    }
    return "Unknown";
}

std::optional<ExecutorAction> parse_stored_action(const utils::json::Json& stored) {
    auto field = executors::ExecutorActionField::from_value(stored);
    if (const auto* action = field.action()) return *action;
    return std::nullopt;
}

std::optional<ExecutorProfileId> coding_agent_profile(const ExecutorAction& action) {
    if (const auto* r = std::get_if<CodingAgentInitialRequest>(&action.typ)) return r->executor_profile_id;
    if (const auto* r = std::get_if<CodingAgentFollowUpRequest>(&action.typ)) return r->executor_profile_id;
    return std::nullopt;
}

// Running checks

asio::awaitable<bool> ContainerService::has_running_processes(Uuid task_id) {
    std::vector<Chat> chats;
    try {
        chats = co_await Chat::find_main_chats(pool(), task_id);
    } catch (const db::models::ChatError& e) {
        throw ContainerError::chat(e);
    } catch (const db::DatabaseError& e) {
        throw ContainerError::chat(db::models::ChatError::database(e));
    }
    for (const auto& chat : chats) {
        std::vector<ExecutionProcess> processes;
        try {
            processes = co_await ExecutionProcess::find_by_chat_id(pool(), chat.id, false);
        } catch (const std::exception&) {
            continue;  // an unreadable chat counts as idle
        }
        for (const auto& p : processes) {
            if (p.status == ExecutionProcessStatus::Running) co_return true;
        }
    }
    co_return false;
}

asio::awaitable<std::string> ContainerService::get_task_container_ref(Uuid task_id) {
    std::vector<Chat> chats;
    try {
        chats = co_await Chat::find_by_task_id(pool(), task_id);
    } catch (const db::models::ChatError& e) {
        throw ContainerError::chat(e);
    } catch (const db::DatabaseError& e) {
        throw ContainerError::chat(db::models::ChatError::database(e));
    }
    if (chats.empty()) throw row_not_found();
    if (!chats.front().container_ref) throw ContainerError::other("Task has no worktree yet");
    co_return *chats.front().container_ref;
}

asio::awaitable<void> ContainerService::create_task_plan_file(Task task, std::filesystem::path worktree,
                                                              std::string workflow_id) {
    std::optional<db::models::Workflow> workflow;
    try {
        workflow = co_await db::models::Workflow::find_by_id(pool(), workflow_id);
    } catch (const std::exception&) {
        co_return;
    }
    if (!workflow) co_return;
    const services::config::Config cfg = config().read();
    try {
        auto info = co_await services::task::TaskService::get_task_path_info(pool(), task.id, cfg);
        co_await services::WorktreeFileManager::write_file(worktree, services::task::PlanManager::get_plan_path(info),
                                                           workflow->content);
        log()->info("Created plan.md for task {}", task.id);
    } catch (const std::exception& e) {
        log()->warn("Failed to create plan.md for task {}: {}", task.id, e.what());
    }
}

asio::awaitable<void> ContainerService::try_stop(Chat chat) {
    std::vector<ExecutionProcess> processes;
    try {
        processes = co_await ExecutionProcess::find_by_chat_id(pool(), chat.id, false);
    } catch (const std::exception&) {
        co_return;
    }
    for (const auto& p : processes) {
        if (p.status != ExecutionProcessStatus::Running) continue;
        try {
            co_await stop_execution(p);
        } catch (const std::exception& e) {
            log()->debug("Failed to stop execution process {} for task chat {}: {}", p.id, chat.id, e.what());
        }
    }
}

asio::awaitable<MsgStorePtr> ContainerService::msg_store_for_execution(Uuid execution_process_id) {
    auto store = co_await msg_stores().get(execution_process_id);
    if (!store) co_return nullptr;
    co_return *store;
}

// Log streams

asio::awaitable<std::optional<StoredLog>> ContainerService::stored_log(Uuid id) {
    auto guard = co_await loading_.lock(id);
    if (auto shared = stored_logs_.find(id)) co_return shared;
    auto messages = co_await read_stored_log(pool(), id);
    if (!messages) co_return std::nullopt;
    ++logs_read_;
    auto parsed = std::make_shared<const std::vector<LogMsg>>(std::move(*messages));
    stored_logs_.insert(id, parsed);
    co_return StoredLog(std::move(parsed));
}

asio::awaitable<std::optional<LogStream>> ContainerService::stream_raw_logs(Uuid id) {
    if (auto store = co_await msg_store_for_execution(id)) {
        std::uint64_t dropped = 0;
        auto live = store->history_plus_stream(utils::msg_store::Kinds::Output, &dropped);
        if (dropped > 0) {
            live = LogStream(std::make_unique<StoredThenLiveOutput>(database(), id, store, dropped, std::move(live)));
        }
        co_return filter_stream(std::move(live), &is_raw_or_end, false);
    }
    auto stored = co_await stored_log(id);
    if (!stored) co_return std::nullopt;
    co_return stored_output(std::move(*stored));
}

asio::awaitable<std::optional<LogStream>> ContainerService::stream_normalized_logs(Uuid id) {
    if (auto store = co_await msg_store_for_execution(id)) {
        co_return filter_stream(store->history_plus_stream(utils::msg_store::Kinds::Conversation), &is_patch, true);
    }
    if (auto kept = replays_->find(id)) co_return NormalizedReplays::replay(std::move(kept));
    // One opening at a time per process: those that come meanwhile read its rebuild.
    auto guard = co_await opening_.lock(id);
    if (auto rebuilding = rebuilds_.find(id)) co_return read_conversation(std::move(rebuilding));
    if (auto kept = replays_->find(id)) co_return NormalizedReplays::replay(std::move(kept));
    auto stored = co_await stored_log(id);
    if (!stored) co_return std::nullopt;

    std::optional<ExecutionProcess> process;
    try {
        process = co_await ExecutionProcess::find_by_id(pool(), id);
    } catch (const std::exception& e) {
        log()->error("Failed to fetch execution process {}: {}", id, e.what());
        co_return std::nullopt;
    }
    if (!process) {
        log()->error("No execution process found for ID: {}", id);
        co_return std::nullopt;
    }
    std::optional<Chat> chat;
    try {
        chat = co_await Chat::find_by_id(pool(), process->chat_id);
    } catch (const std::exception& e) {
        log()->error("Failed to fetch task chat {}: {}", process->chat_id, e.what());
        co_return std::nullopt;
    }
    if (!chat) {
        log()->error("No task chat found for ID: {}", process->chat_id);
        co_return std::nullopt;
    }
    try {
        co_await ensure_container_exists(*chat);
    } catch (const std::exception& e) {
        log()->warn("Failed to recreate worktree before log normalization for task chat {}: {}", chat->id, e.what());
    }
    const auto current_dir = chat_to_current_dir(*chat);
    auto action = parse_stored_action(process->executor_action);
    if (!action) {
        log()->error("Failed to parse executor action: Err({})", utils::json::to_compact(process->executor_action));
        co_return std::nullopt;
    }
    auto profile = coding_agent_profile(*action);
    if (!profile) {
        log()->debug("Executor action doesn't support log normalization: Ok({})",
                     utils::json::to_compact(process->executor_action));
        co_return std::nullopt;
    }
    MsgStorePtr conversation;
    try {
        auto agent = executors::ExecutorConfigs::get_cached().get_coding_agent_or_default(*profile);
        const auto normalize = [&agent, &current_dir](MsgStorePtr store) {
            agent.normalize_logs(std::move(store), current_dir);
        };
        // A process that still runs without a store (its server was stopped) may
        // have more to say once it is closed; only an ended one's log is final.
        std::function<void(const MsgStorePtr&)> keep;
        if (process->status != ExecutionProcessStatus::Running) {
            keep = [replays = replays_, id](const MsgStorePtr& whole) { replays->insert(id, whole->get_history()); };
        }
        conversation = rebuild_conversation(utils::runtime::rt().executor(), std::move(*stored), normalize,
                                            std::move(keep), rebuild_options);
    } catch (const std::exception& e) {
        log()->error("Failed to resolve profile '{}' for normalization: {}", services::records::debug_form(*profile), e.what());
        co_return std::nullopt;
    }
    ++rebuilt_;
    rebuilds_.insert(id, conversation);
    co_return read_conversation(std::move(conversation));
}

// Chat start and next action

asio::awaitable<ExecutionProcess> ContainerService::start_chat(Chat chat, ExecutorProfileId profile) {
    co_await create(chat);
    auto task = co_await as_container(Chat::parent_task(pool(), chat));
    if (!task) throw row_not_found();
    auto project = co_await as_container(Task::parent_project(pool(), *task));
    if (!project) throw row_not_found();
    auto fresh = co_await as_container(Chat::find_by_id(pool(), chat.id));
    if (!fresh) throw row_not_found();
    if (!fresh->container_ref) throw ContainerError::other("Container ref not found");
    const std::filesystem::path worktree(*fresh->container_ref);

    auto prompt = co_await as_container(Chat::resolve_prompt(pool(), *fresh));
    auto full = utils::prompt::build_full_prompt(prompt, {fresh->hidden_prompt});
    full = hooks().images->canonicalise_image_paths(std::move(full), worktree);

    std::unique_ptr<ExecutorAction> cleanup;
    if (project->cleanup_script) {
        cleanup = std::make_unique<ExecutorAction>(
            ScriptRequest{*project->cleanup_script, executors::ScriptRequestLanguage::Bash,
                          executors::ScriptContext::CleanupScript});
    }
    ExecutorAction agent(CodingAgentInitialRequest{std::move(full), std::move(profile)}, std::move(cleanup));
    if (project->setup_script) {
        ExecutorAction setup(ScriptRequest{*project->setup_script, executors::ScriptRequestLanguage::Bash,
                                           executors::ScriptContext::SetupScript},
                             std::make_unique<ExecutorAction>(std::move(agent)));
        co_return co_await start_execution(std::move(*fresh), std::move(setup), ExecutionProcessRunReason::SetupScript);
    }
    co_return co_await start_execution(std::move(*fresh), std::move(agent), ExecutionProcessRunReason::CodingAgent);
}

asio::awaitable<ExecutionProcess> ContainerService::start_execution(Chat chat, ExecutorAction action,
                                                                    ExecutionProcessRunReason reason) {
    auto task = co_await as_container(Chat::parent_task(pool(), chat));
    if (!task) throw row_not_found();
    if (task->status != db::models::TaskStatus::InProgress && reason != ExecutionProcessRunReason::DevServer) {
        co_await as_container(Task::update_status(pool(), task->id, db::models::TaskStatus::InProgress));
    }

    std::optional<std::string> before_head;
    if (chat.container_ref) {
        try {
            const std::filesystem::path folder(*chat.container_ref);
            const auto& git_service = git();
            before_head = co_await utils::spawn_blocking([&] { return git_service.get_head_info(folder).oid; });
        } catch (const std::exception&) {
            before_head.reset();  // an unreadable HEAD never fails the start
        }
    }

    db::models::CreateExecutionProcess create_record{chat.id, utils::json::to_json(action), reason};
    const Uuid id = Uuid::new_v4();
    auto& status_hook = *hooks().task_status;

    // Closes the row of a start that cannot go on; a failure here is only logged,
    // the start-up recovery marks what is left running.
    auto mark_failed = [this, id, &status_hook]() -> asio::awaitable<void> {
        try {
            co_await execution_process_service::update_completion(pool(), status_hook, id,
                                                                  ExecutionProcessStatus::Failed, std::nullopt);
        } catch (const std::exception& e) {
            log()->error("Failed to mark execution process {} as failed: {}", id, e.what());
        }
    };

    // The store first: a viewer that opens the run's log the moment its row is listed
    // finds the live store, not a run without a log.
    co_await open_execution_log(id);
    auto abandon = [this, id](const ContainerError& e) -> asio::awaitable<void> {
        co_await finish_failed_start(id, fmt::format("Failed to start execution: {}", e.what()));
    };

    std::optional<ExecutionProcess> process;
    std::optional<ContainerError> create_error;
    try {
        process = co_await execution_process_service::create_execution_process(
            pool(), status_hook, std::move(create_record), id, std::move(before_head), task->id);
    } catch (const std::exception& e) {
        create_error = ContainerError::other(e.what());
    }
    if (create_error) {
        // The insert may have gone through before the read-back failed.
        co_await abandon(*create_error);
        co_await mark_failed();
        throw *create_error;
    }

    if (is_coding_agent_request(action)) {
        std::optional<std::string> prompt;
        if (const auto* r = std::get_if<CodingAgentInitialRequest>(&action.typ)) prompt = r->prompt;
        if (const auto* r = std::get_if<CodingAgentFollowUpRequest>(&action.typ)) prompt = r->prompt;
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
            co_await abandon(*session_error);
            co_await mark_failed();
            throw *session_error;
        }
    }

    std::optional<ContainerError> inner_error;
    try {
        co_await start_execution_inner(chat, *process, action);
    } catch (...) {
        try {
            rethrow_as_container_error();
        } catch (const ContainerError& e) {
            inner_error = e;
        }
    }

    if (auto profile = coding_agent_profile(action)) {
        if (auto store = co_await msg_store_for_execution(id)) {
            auto agent = executors::ExecutorConfigs::get_cached().get_coding_agent(*profile);
            if (agent) {
                try {
                    agent->normalize_logs(store, chat_to_current_dir(chat));
                } catch (const std::exception& e) {
                    log()->error("Failed to start log normalization for {}: {}", id, e.what());
                }
            } else {
                log()->error("Failed to resolve profile '{}' for normalization", services::records::debug_form(*profile));
            }
        }
    }

    if (!inner_error) {
        spawn_stream_raw_logs_to_db(id);
        co_return std::move(*process);
    }

    co_await finish_failed_start(id, fmt::format("Failed to start execution: {}", inner_error->what()));
    co_await mark_failed();
    throw *inner_error;
}

asio::awaitable<void> ContainerService::try_start_next_action(ExecutionContext context) {
    auto action = parse_stored_action(context.execution_process.executor_action);
    if (!action) throw ContainerError::other("Executor action is not a valid ExecutorAction JSON object");
    const auto reason = context.execution_process.run_reason;
    if (!action->next_action) {
        if (reason == ExecutionProcessRunReason::SetupScript) {
            throw ContainerError::other("No next action configured for SetupScript");
        }
        log()->debug("No next action configured");
        co_return;
    }
    ExecutionProcessRunReason next_reason = reason;
    switch (reason) {
        case ExecutionProcessRunReason::SetupScript: next_reason = ExecutionProcessRunReason::CodingAgent; break;
        case ExecutionProcessRunReason::CodingAgent: next_reason = ExecutionProcessRunReason::CleanupScript; break;
        default:
            log()->warn("Unexpected run reason: {}, defaulting to current reason", run_reason_debug(reason));
            break;
    }
    ExecutorAction next = *action->next_action;
    const auto next_text = executors::to_compact_text(next);
    co_await start_execution(std::move(context.chat), std::move(next), next_reason);
    log()->debug("Started next action: {}", next_text);
}

asio::awaitable<ExecutionProcess> ContainerService::exit_plan_mode_tool(ExecutionProcess process, Chat chat) {
    // The stop records the planning run as completed with exit code 0 once its group
    // is gone, so the exit monitor never races it for the final status.
    const StopOutcome completed{ExecutionProcessStatus::Completed, 0};
    try {
        co_await stop_execution(process, completed);
    } catch (const std::exception& e) {
        log()->error("Failed to stop execution process {}: {}", process.id, e.what());
        throw;
    }

    std::optional<ExecutorAction> action;
    try {
        action = utils::json::from_json<ExecutorAction>(process.executor_action);
    } catch (const std::exception& e) {
        throw ContainerError::other(e.what());
    }
    auto profile = coding_agent_profile(*action);
    if (!profile) throw ContainerError::other("exit plan mode tool called on non-coding agent action");
    std::unique_ptr<ExecutorAction> next;
    if (action->next_action) next = std::make_unique<ExecutorAction>(*action->next_action);

    auto session = co_await as_container(db::models::ExecutorSession::find_by_execution_process_id(pool(), process.id));
    if (!session || !session->session_id) {
        log()->warn("No executor session found for execution process {}", process.id);
        throw ContainerError::other("No executor session found");
    }
    ExecutorAction follow_up(CodingAgentFollowUpRequest{"The plan has been approved, please execute it.",
                                                        *session->session_id,
                                                        ExecutorProfileId{profile->executor, std::nullopt}},
                             std::move(next));
    co_return co_await start_execution(std::move(chat), std::move(follow_up), ExecutionProcessRunReason::CodingAgent);
}

}  // namespace orvanta::deployment
