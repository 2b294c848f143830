#include "services/events/event_service.hpp"

#include <unordered_set>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/task.hpp"
#include "services/model_json/chat.hpp"
#include "services/model_json/events.hpp"
#include "services/model_json/execution_process.hpp"
#include "services/model_json/task.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::events {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
namespace json = utils::json;
using utils::log_msg::JsonPatch;
using utils::msg_store::LogItem;
using utils::msg_store::LogMsg;

constexpr std::string_view kTaskPrefix = "/tasks/";
constexpr std::string_view kProcessPrefix = "/execution_processes/";

Json single_operation(std::string_view op, std::string_view path, Json value) {
    Json operation = Json::object();
    operation["op"] = std::string(op);
    operation["path"] = std::string(path);
    operation["value"] = std::move(value);
    Json patch = Json::array();
    patch.push_back(std::move(operation));
    return patch;
}

LogMsg patch_message(Json patch) { return LogMsg(JsonPatch{std::move(patch)}); }

const Json& first_operation(const LogMsg& msg) { return msg.get_if<JsonPatch>()->patch.front(); }

// The text of a member of the operation, or empty when it is not text.
std::string_view text_member(const Json& op, const char* key) {
    if (!op.is_object()) return {};
    auto it = op.find(key);
    if (it == op.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

bool has_prefix(std::string_view path, std::string_view prefix) {
    return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// The operation read as a generic change entry; typed patches (whose value is the
// record itself) and anything else that does not read give nothing.
std::optional<records::EventPatch> change_entry(const Json& op) {
    // Change entries sit at "/entries/<n>": anything else is not decoded (and thrown) at all.
    if (!has_prefix(text_member(op, "path"), "/entries/")) return std::nullopt;
    try {
        return json::from_json<records::EventPatch>(op);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <class T>
std::optional<T> read_value(const Json& op) {
    if (!op.is_object()) return std::nullopt;
    auto it = op.find("value");
    if (it == op.end()) return std::nullopt;
    try {
        return json::from_json<T>(*it);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed lookup counts as "not of this project".
asio::awaitable<bool> task_in_project(db::DbPool& pool, Uuid task_id, Uuid project_id) {
    try {
        auto task = co_await models::Task::find_by_id(pool, task_id);
        co_return task && task->project_id == project_id;
    } catch (const std::exception&) {
        co_return false;
    }
}

// The snapshot first, then the messages of the subscription that the filter keeps
// (possibly rewritten). Lag is skipped; the stream ends when the store goes away.
template <class Filter>
class FilteredSource final : public LogStream::Source {
public:
    FilteredSource(LogMsg snapshot, utils::broadcast::Receiver<LogMsg> rx, Filter filter)
        : snapshot_(std::move(snapshot)), rx_(std::move(rx)), filter_(std::move(filter)) {}

    asio::awaitable<std::optional<LogItem>> next() override {
        if (snapshot_) {
            LogMsg first = std::move(*snapshot_);
            snapshot_.reset();
            co_return LogItem(std::move(first));
        }
        for (;;) {
            // Take what the receiver holds without a receive of its own; wait only when empty.
            auto r = rx_.try_recv();
            if (std::holds_alternative<utils::broadcast::Empty>(r)) {
                if (!rx_.wait_briefly()) co_await rx_.async_wait(asio::use_awaitable);
                continue;
            }
            if (std::holds_alternative<utils::broadcast::Closed>(r)) co_return std::nullopt;
            if (std::holds_alternative<utils::broadcast::Lagged>(r)) continue;
            LogMsg msg = std::move(std::get<LogMsg>(r));
            const auto* patch = msg.get_if<JsonPatch>();
            if (!patch) co_return LogItem(std::move(msg));
            if (!patch->patch.is_array() || patch->patch.empty()) continue;
            auto kept = co_await filter_(std::move(msg));
            if (kept) co_return LogItem(std::move(*kept));
        }
    }

private:
    std::optional<LogMsg> snapshot_;
    utils::broadcast::Receiver<LogMsg> rx_;
    Filter filter_;
};

template <class Filter>
LogStream filtered(LogMsg snapshot, utils::broadcast::Receiver<LogMsg> rx, Filter filter) {
    return LogStream(std::make_unique<FilteredSource<Filter>>(std::move(snapshot), std::move(rx), std::move(filter)));
}

struct ProjectTasksFilter {
    db::DatabaseService db;
    Uuid project_id;

    asio::awaitable<std::optional<LogMsg>> operator()(LogMsg msg) {
        const Json& op = first_operation(msg);
        if (has_prefix(text_member(op, "path"), kTaskPrefix)) {
            const std::string_view kind = text_member(op, "op");
            if (kind == "remove") co_return msg;
            if (kind != "add" && kind != "replace") co_return std::nullopt;
            auto task = read_value<models::TaskWithChatStatus>(op);
            if (task && task->task.project_id == project_id) co_return msg;
            co_return std::nullopt;
        }
        auto event = change_entry(op);
        if (!event) co_return std::nullopt;
        const auto& record = event->value.record;
        bool keep = false;
        if (const auto* task = std::get_if<models::Task>(&record)) {
            keep = task->project_id == project_id;
        } else if (const auto* chat = std::get_if<models::Chat>(&record)) {
            keep = co_await task_in_project(db.pool(), chat->task_id, project_id);
        } else if (const auto* gone = std::get_if<records::DeletedTask>(&record)) {
            keep = gone->project_id && *gone->project_id == project_id;
        } else if (const auto* gone_chat = std::get_if<records::DeletedChat>(&record)) {
            if (gone_chat->task_id) keep = co_await task_in_project(db.pool(), *gone_chat->task_id, project_id);
        }
        if (keep) co_return msg;
        co_return std::nullopt;
    }
};

struct AllTasksFilter {
    asio::awaitable<std::optional<LogMsg>> operator()(LogMsg msg) {
        const Json& op = first_operation(msg);
        if (has_prefix(text_member(op, "path"), kTaskPrefix)) co_return msg;
        auto event = change_entry(op);
        if (event && (std::holds_alternative<models::Task>(event->value.record) ||
                      std::holds_alternative<records::DeletedTask>(event->value.record))) {
            co_return msg;
        }
        co_return std::nullopt;
    }
};

struct ChatProcessesFilter {
    db::DatabaseService db;
    Uuid chat_id;
    bool show_soft_deleted = false;
    bool with_subchats = false;
    std::unordered_set<Uuid> known_chats;

    // A sub-chat made after the stream opened is found by lookup, and then known:
    // a chat never moves to another main chat.
    asio::awaitable<bool> chat_in_scope(Uuid id) {
        if (known_chats.count(id)) co_return true;
        if (!with_subchats) co_return false;
        bool in_scope = false;
        try {
            auto chat = co_await models::Chat::find_by_id(db.pool(), id);
            in_scope = chat && chat->main_chat_id && *chat->main_chat_id == chat_id;
        } catch (const std::exception&) {
            in_scope = false;
        }
        if (in_scope) known_chats.insert(id);
        co_return in_scope;
    }

    asio::awaitable<std::optional<LogMsg>> operator()(LogMsg msg) {
        const Json& op = first_operation(msg);
        if (has_prefix(text_member(op, "path"), kProcessPrefix)) {
            const std::string_view kind = text_member(op, "op");
            if (kind == "remove") co_return msg;
            if (kind != "add" && kind != "replace") co_return std::nullopt;
            auto process = read_value<models::ExecutionProcess>(op);
            if (!process) co_return std::nullopt;
            if (!co_await chat_in_scope(process->chat_id)) co_return std::nullopt;
            if (show_soft_deleted || !process->dropped) co_return msg;
            // A process that became soft-deleted leaves the view.
            if (kind == "add") co_return std::nullopt;
            co_return patch_message(execution_process_patch::remove(process->id));
        }
        auto event = change_entry(op);
        if (!event) co_return std::nullopt;
        const auto& record = event->value.record;
        if (const auto* process = std::get_if<models::ExecutionProcess>(&record)) {
            if (!co_await chat_in_scope(process->chat_id)) co_return std::nullopt;
            if (!show_soft_deleted && process->dropped) {
                co_return patch_message(execution_process_patch::remove(process->id));
            }
            co_return msg;
        }
        if (const auto* gone = std::get_if<records::DeletedExecutionProcess>(&record)) {
            if (gone->chat_id && co_await chat_in_scope(*gone->chat_id)) co_return msg;
        }
        co_return std::nullopt;
    }
};

struct FollowUpDraftFilter {
    Uuid chat_id;

    asio::awaitable<std::optional<LogMsg>> operator()(LogMsg msg) {
        auto event = change_entry(first_operation(msg));
        if (!event) co_return std::nullopt;
        const auto& record = event->value.record;
        if (const auto* draft = std::get_if<models::FollowUpDraft>(&record)) {
            if (draft->chat_id != chat_id) co_return std::nullopt;
            co_return patch_message(single_operation("replace", "/follow_up_draft", json::to_json(*draft)));
        }
        if (const auto* gone = std::get_if<records::DeletedFollowUpDraft>(&record)) {
            if (!gone->chat_id || *gone->chat_id != chat_id) co_return std::nullopt;
            co_return patch_message(single_operation("replace", "/follow_up_draft", default_follow_up_draft(chat_id)));
        }
        co_return std::nullopt;
    }
};

[[noreturn]] void rethrow_as_event_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EventError&) {
        throw;
    } catch (const db::DatabaseError& e) {
        throw EventError::database(e);
    } catch (const json::DecodeError& e) {
        throw EventError::serialization(e);
    } catch (const nlohmann::json::exception& e) {
        throw EventError::serialization(e);
    } catch (const std::exception& e) {
        throw EventError::other(e.what());
    }
}

// The snapshot's text written record by record, in the query's order: a document
// in between would search its keys on every insert (quadratic on a large board).
LogMsg tasks_snapshot(const std::vector<models::TaskWithChatStatus>& tasks) {
    utils::log_msg::PatchWriter writer;
    writer.op_written("replace", "/tasks", [&](std::string& out) {
        // About 600 bytes a record: reserved once rather than grown a page at a time.
        out.reserve(out.size() + 64 + tasks.size() * 640);
        out += '{';
        bool first = true;
        for (const auto& entry : tasks) {
            if (!first) out += ',';
            first = false;
            json::append_string(out, entry.task.id.to_string());
            out += ':';
            json::append_text(out, entry);
        }
        out += '}';
    });
    return writer.finish();
}

}  // namespace

EventService::EventService(db::DatabaseService db, MsgStorePtr store) : db_(std::move(db)), store_(std::move(store)) {}

db::AfterConnect EventService::create_hook(MsgStorePtr store, EntryCounter counter, db::DatabaseService lookup_db,
                                           asio::any_io_executor executor) {
    HookEnv env;
    env.executor = std::move(executor);
    env.store = std::move(store);
    env.counter = std::move(counter);
    env.lookup_db = std::move(lookup_db);
    return make_change_hook(std::move(env));
}

asio::awaitable<void> EventService::push_chat_task_update(Uuid chat_id) const {
    std::exception_ptr failure;
    try {
        co_await events::push_chat_task_update(db_.pool(), store_, chat_id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_as_event_error(failure);
}

asio::awaitable<LogMsg> EventService::list_snapshot(std::optional<Uuid> project) const {
    // Kept beside the list routes' answers, on the same terms: a board opened again
    // before anything it shows changed is not read again.
    co_return co_await db_.pool().run([&](db::sqlite::Connection& c) {
        auto kept = list_text_cache_of(c);
        if (kept) {
            if (auto found = kept->find_snapshot(project)) return std::move(*found);
        }
        const auto stamp = kept ? kept->stamp() : 0;
        auto tasks = project ? models::Task::read_project_list(c, *project) : models::Task::read_all_list(c);
        LogMsg snapshot = tasks_snapshot(tasks);
        if (kept) kept->store_snapshot(project, stamp, snapshot);
        return snapshot;
    });
}

asio::awaitable<LogStream> EventService::stream_project_tasks(Uuid project_id) const {
    auto rx = store_->get_receiver();
    std::optional<LogMsg> snapshot;
    std::exception_ptr failure;
    try {
        snapshot = co_await list_snapshot(project_id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_as_event_error(failure);
    ProjectTasksFilter filter{db_, project_id};
    co_return filtered(std::move(*snapshot), std::move(rx), std::move(filter));
}

asio::awaitable<LogStream> EventService::stream_all_tasks() const {
    auto rx = store_->get_receiver();
    std::optional<LogMsg> snapshot;
    std::exception_ptr failure;
    try {
        snapshot = co_await list_snapshot(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_as_event_error(failure);
    AllTasksFilter filter;
    co_return filtered(std::move(*snapshot), std::move(rx), std::move(filter));
}

asio::awaitable<LogStream> EventService::stream_chat_execution_processes(Uuid chat_id, bool show_soft_deleted,
                                                                         bool with_subchats) const {
    auto rx = store_->get_receiver();
    std::optional<LogMsg> snapshot;
    ChatProcessesFilter filter{db_, chat_id, show_soft_deleted, with_subchats, {}};
    std::exception_ptr failure;
    try {
        std::vector<models::ExecutionProcess> processes;
        if (with_subchats) {
            processes = co_await models::ExecutionProcess::find_by_chat_id_with_subchats(db_.pool(), chat_id,
                                                                                         show_soft_deleted);
        } else {
            processes = co_await models::ExecutionProcess::find_by_chat_id(db_.pool(), chat_id, show_soft_deleted);
        }
        filter.known_chats.insert(chat_id);
        Json map = Json::object();
        for (const auto& p : processes) {
            filter.known_chats.insert(p.chat_id);
            map[p.id.to_string()] = json::to_json(p);
        }
        if (with_subchats) {
            auto subs = co_await models::Chat::find_subchats(db_.pool(), chat_id);
            for (const auto& c : subs) filter.known_chats.insert(c.id);
        }
        snapshot = patch_message(single_operation("replace", "/execution_processes", std::move(map)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_as_event_error(failure);
    co_return filtered(std::move(*snapshot), std::move(rx), std::move(filter));
}

asio::awaitable<LogStream> EventService::stream_chat_follow_up_draft(Uuid chat_id) const {
    auto rx = store_->get_receiver();
    std::optional<LogMsg> snapshot;
    std::exception_ptr failure;
    try {
        auto draft = co_await models::FollowUpDraft::find_by_chat_id(db_.pool(), chat_id);
        Json view = Json::object();
        if (draft) {
            view["follow_up_draft"] = json::to_json(*draft);
        } else {
            view["follow_up_draft"] = default_follow_up_draft(chat_id);
        }
        snapshot = patch_message(single_operation("replace", "/", std::move(view)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_as_event_error(failure);
    FollowUpDraftFilter filter{chat_id};
    co_return filtered(std::move(*snapshot), std::move(rx), std::move(filter));
}

Json default_follow_up_draft(Uuid chat_id) {
    Json draft = Json::object();
    draft["id"] = Uuid::new_v4().to_string();
    draft["chat_id"] = chat_id.to_string();
    draft["prompt"] = "";
    draft["queued"] = false;
    draft["sending"] = false;
    draft["variant"] = nullptr;
    draft["image_ids"] = nullptr;
    draft["created_at"] = utils::DateTime::now().to_rfc3339();
    draft["updated_at"] = utils::DateTime::now().to_rfc3339();
    draft["version"] = 0;
    return draft;
}

}  // namespace orvanta::services::events
