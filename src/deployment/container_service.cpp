#include "deployment/container_service.hpp"

#include <limits>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/error.hpp"
#include "db/write_retry.hpp"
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

// What a look at the stored log throws when what it waits for is not stored yet.
struct NotStoredYet : std::runtime_error {
    NotStoredYet() : std::runtime_error("not stored yet") {}
};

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
    // The database takes a few seconds at most to catch up with a busy log; past the
    // limit without any growth the stored log is taken to be unable to give more.
    static constexpr db::WriteRetryPolicy kWaitForStore{std::chrono::milliseconds(200),
                                                        std::chrono::milliseconds(200), std::chrono::minutes(1)};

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
        for (;;) {
            // One look at the stored log: the next message, the end, or growth to look
            // at again; a log that has yet to catch up is waited for under the one
            // retry policy, and a read that fails ends the reader.
            std::optional<LogMsg> next;
            std::optional<std::string> failure;
            bool ended = false;
            auto look = [&]() -> asio::awaitable<void> {
                bool grew = false;
                try {
                    next = next_in_piece();
                    if (!next) grew = co_await read_piece();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                if (next || failure || grew) co_return;
                if (to_end_) {
                    ended = true;
                    co_return;
                }
                throw NotStoredYet();
            };
            auto quiet = [](const db::WriteFailure&, std::chrono::milliseconds) {};
            const auto gave_up = co_await db::retry_write(look, quiet, true, kWaitForStore);
            if (next) {
                ++sent_;
                co_return LogItem(std::move(*next));
            }
            if (ended) {
                ended_ = true;
                co_return LogItem(LogMsg(Finished{}));
            }
            if (gave_up) {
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

}  // namespace orvanta::deployment
