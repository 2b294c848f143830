/*
 * Opens live streams over the global message store, each narrowed to one view: a project's tasks,
 * all tasks, a chat's execution processes or its follow-up draft. A stream method hands `filtered`
 * a filter and a snapshot reader; `filtered` subscribes, reads the snapshot and wraps everything
 * in a `FilteredSource`, whose `next` gives the snapshot and then the messages the filter lets
 * through. Reader and filter share the filter object, so what a snapshot learns decides later
 * messages. Errors while opening come out as `EventError`; the filters treat failed lookups and
 * undecodable records as no match. `create_hook` supplies the connection hook that feeds the
 * store.
 */
#include "services/events/event_service.hpp"

#include <functional>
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

// The closing slash matters: it matches the path of a single record, while "/tasks", the path a
// whole snapshot replaces, is one character short and does not match.
constexpr std::string_view kTaskPrefix = "/tasks/";
constexpr std::string_view kProcessPrefix = "/execution_processes/";

// Wraps the operation in an array of one, since a patch is a list of operations and
// `first_operation` takes the front of that list.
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

// Needs a message that holds a patch with at least one operation: a null `get_if` or an empty
// array is not caught here. `FilteredSource::next` checks both before it calls a filter. The
// reference points into `msg` and lives no longer than it.
const Json& first_operation(const LogMsg& msg) { return msg.get_if<JsonPatch>()->patch.front(); }

// The text of a member of the operation, or empty when it is not text.
std::string_view text_member(const Json& op, const char* key) {
    // The view returned below points into `op`'s own string, so it must not outlive the message.
    // An absent member and one that is not text both read as empty, which matches no prefix and no
    // operation name in the filters.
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
    // A record that does not decode must not end the stream: the exception stops here, and the
    // filters drop the message as one that is not theirs.
    try {
        return json::from_json<records::EventPatch>(op);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Decodes the "value" member of a typed patch, where the record stands directly, unlike the change
// entries read by `change_entry`. A missing value and one of another shape both give nothing, so
// the filters cannot tell them apart and drop both.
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

// Rethrows the error so that the catch clauses can sort it by type. `EventError` comes first so
// that one already converted keeps its kind, and `std::exception` last, since it would otherwise
// take the more specific ones. Something thrown that is not a `std::exception` matches no clause
// and leaves unchanged, so the function does not return in that case either.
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

// The snapshot first, then the messages of the subscription that the filter keeps
// (possibly rewritten). A reader that fell behind what the subscription holds is
// given a fresh snapshot from a fresh subscription, as a stream opened anew would
// be, rather than the patches after a hole; one whose fresh snapshot cannot be read
// gets the `kFellBehind` error item, which closes its socket, and the page opens the
// stream again. The stream ends when the store goes away.
template <class Filter>
class FilteredSource final : public LogStream::Source {
public:
    using Snapshot = std::function<asio::awaitable<LogMsg>(Filter&)>;

    FilteredSource(LogMsg snapshot, MsgStorePtr store, utils::broadcast::Receiver<LogMsg> rx, Filter filter,
                   Snapshot read_snapshot)
        : snapshot_(std::move(snapshot)),
          store_(std::move(store)),
          rx_(std::move(rx)),
          filter_(std::move(filter)),
          read_snapshot_(std::move(read_snapshot)) {}

    // Calls must not overlap: each may change `snapshot_`, `rx_` and the filter's state across its
    // suspensions. One call may consume many messages, since those the filter drops are passed
    // over without returning.
    asio::awaitable<std::optional<LogItem>> next() override {
        if (snapshot_) {
            LogMsg first = std::move(*snapshot_);
            // Moving from the message leaves the optional engaged; without the reset, the next
            // call would send the emptied message again instead of turning to the subscription.
            snapshot_.reset();
            co_return LogItem(std::move(first));
        }
        for (;;) {
            // Take what the receiver holds without a receive of its own; wait only when empty.
            auto r = rx_.try_recv();
            // Neither way of waiting takes a message, so the loop goes back to `try_recv`
            // afterwards. A true result from `wait_briefly` skips the suspension.
            if (std::holds_alternative<utils::broadcast::Empty>(r)) {
                if (!rx_.wait_briefly()) co_await rx_.async_wait(asio::use_awaitable);
                continue;
            }
            if (std::holds_alternative<utils::broadcast::Closed>(r)) co_return std::nullopt;
            if (std::holds_alternative<utils::broadcast::Lagged>(r)) co_return co_await snapshot_after_lag();
            LogMsg msg = std::move(std::get<LogMsg>(r));
            const auto* patch = msg.get_if<JsonPatch>();
            // Messages that are not patches go to every viewer unfiltered, since the filters
            // understand patches only.
            if (!patch) co_return LogItem(std::move(msg));
            // Keeps the precondition of `first_operation`, which every filter calls first.
            if (!patch->patch.is_array() || patch->patch.empty()) continue;
            // Only the first operation decides about the whole message. While a filter awaits a
            // lookup nothing is received, so messages gather in `rx_`, and too many of them lead
            // to the lagged case above.
            auto kept = co_await filter_(std::move(msg));
            if (kept) co_return LogItem(std::move(*kept));
        }
    }

private:
    // Replacing `rx_` gives up whatever the old receiver still held. Those changes were committed
    // before they were pushed, and so before the new snapshot is read, which therefore contains
    // their result.
    asio::awaitable<LogItem> snapshot_after_lag() {
        // Subscribed before the snapshot is read, as at the opening: a change made
        // meanwhile is seen, possibly in both.
        rx_ = store_->get_receiver();
        std::optional<LogMsg> fresh;
        try {
            // The reader gets the stream's own filter, not a new one, so the chats found so far
            // stay known and those in the fresh list are added.
            fresh = co_await read_snapshot_(filter_);
        } catch (const std::exception&) {
            fresh.reset();
        }
        if (!fresh) co_return LogItem(utils::stream::StreamError{std::string(utils::msg_store::kFellBehind)});
        co_return LogItem(std::move(*fresh));
    }

    // Engaged only until the first `next`; snapshots after a lag are returned directly and do not
    // pass through here.
    std::optional<LogMsg> snapshot_;
    MsgStorePtr store_;
    utils::broadcast::Receiver<LogMsg> rx_;
    Filter filter_;
    Snapshot read_snapshot_;
};

// Opens a filtered stream: subscribes, then reads the first snapshot.
template <class Filter>
asio::awaitable<LogStream> filtered(MsgStorePtr store, Filter filter,
                                    typename FilteredSource<Filter>::Snapshot read_snapshot) {
    // Subscribed first: a change pushed between a snapshot read and a later subscription would be
    // in neither, and the viewer would miss it. In this order it may arrive twice instead.
    auto rx = store->get_receiver();
    std::optional<LogMsg> snapshot;
    std::exception_ptr failure;
    try {
        snapshot = co_await read_snapshot(filter);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_as_event_error(failure);
    // The filter is moved only now, after the reader has filled it; moved or copied earlier, the
    // source would hold one without the chats the snapshot named. `*snapshot` is set here, since a
    // failed read has already thrown.
    co_return LogStream(std::make_unique<FilteredSource<Filter>>(std::move(*snapshot), std::move(store), std::move(rx),
                                                                 std::move(filter), std::move(read_snapshot)));
}

// Typed task patches are judged by the project id in their record. Change entries are judged by
// what each record carries: a task names its project, a chat only its task, which costs a database
// lookup per message. Entries of other kinds match no branch and are dropped.
struct ProjectTasksFilter {
    db::DatabaseService db;
    Uuid project_id;

    asio::awaitable<std::optional<LogMsg>> operator()(LogMsg msg) {
        const Json& op = first_operation(msg);
        if (has_prefix(text_member(op, "path"), kTaskPrefix)) {
            const std::string_view kind = text_member(op, "op");
            // A remove has no record from which to tell the project, so it is passed on whatever
            // the project.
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
            // Without the project id read before the deletion there is nothing to compare, and the
            // entry is dropped.
            keep = gone->project_id && *gone->project_id == project_id;
        } else if (const auto* gone_chat = std::get_if<records::DeletedChat>(&record)) {
            // The task is looked up after the deletion, so a chat whose task is gone as well is
            // not reported.
            if (gone_chat->task_id) keep = co_await task_in_project(db.pool(), *gone_chat->task_id, project_id);
        }
        if (keep) co_return msg;
        co_return std::nullopt;
    }
};

// Passes every patch below "/tasks/" without decoding it, and of the change entries those of tasks
// and deleted tasks. Chat entries are dropped here, although `ProjectTasksFilter` keeps those of
// its project.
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
    // Filled by `chat_processes_snapshot` before the first message is filtered and extended by
    // `chat_in_scope`; nothing is taken out again.
    std::unordered_set<Uuid> known_chats;

    // A sub-chat made after the stream opened is found by lookup, and then known:
    // a chat never moves to another main chat.
    asio::awaitable<bool> chat_in_scope(Uuid id) {
        if (known_chats.count(id)) co_return true;
        // Without sub-chats the set alone decides, so other chats' processes cost no lookup.
        if (!with_subchats) co_return false;
        bool in_scope = false;
        try {
            auto chat = co_await models::Chat::find_by_id(db.pool(), id);
            in_scope = chat && chat->main_chat_id && *chat->main_chat_id == chat_id;
        } catch (const std::exception&) {
            in_scope = false;
        }
        // Only a match is remembered. A chat out of scope, or one whose lookup failed, is looked
        // up again at its next message, so a passing database error does not shut it out for good.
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
            // With `show_soft_deleted` off, a dropped process that arrives as "add" gives nothing,
            // since the view did not hold it, and one that arrives as "replace" is turned into a
            // remove of its id. With it on, both pass unchanged.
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
            // A change entry is not told apart by operation here: a dropped process in scope
            // becomes a remove even if the view did not hold it.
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

// Needs no lookup, since the draft's record names its chat. Matching entries are not passed on as
// they came but rewritten into a replace of "/follow_up_draft", the one member this view shows.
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
            // A deleted draft is replaced by an empty default instead of being removed, so the
            // viewer still has a draft to show.
            co_return patch_message(single_operation("replace", "/follow_up_draft", default_follow_up_draft(chat_id)));
        }
        co_return std::nullopt;
    }
};

// The snapshot's text written record by record, in the query's order: a document
// in between would search its keys on every insert (quadratic on a large board).
LogMsg tasks_snapshot(const std::vector<models::TaskWithChatStatus>& tasks) {
    utils::log_msg::PatchWriter writer;
    // Writes one JSON object keyed by task id, straight into the message's text; no tasks give
    // "{}". The reservation adds 64 bytes and 640 per task to what is already there: for 100
    // tasks, 64,064 bytes. A low estimate costs only further growth, not correctness.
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
    // `env.lists` stays unset, which leaves the making of the list cache to `make_change_hook`.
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
        // The qualification is needed: inside the class the plain name finds this member, which
        // hides the free function of the same name.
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
        // Null on a connection without the change hook. The list is then read afresh every time
        // and not kept, and the stamp of 0 below goes unused.
        auto kept = list_text_cache_of(c);
        if (kept) {
            if (auto found = kept->find_snapshot(project)) return std::move(*found);
        }
        // Taken before the rows are read, so that the snapshot is kept under the version its rows
        // belong to. Taken afterwards, it could carry the version of a commit that ended during
        // the read and pass for newer than it is.
        const auto stamp = kept ? kept->stamp() : 0;
        auto tasks = project ? models::Task::read_project_list(c, *project) : models::Task::read_all_list(c);
        LogMsg snapshot = tasks_snapshot(tasks);
        if (kept) kept->store_snapshot(project, stamp, snapshot);
        return snapshot;
    });
}

// Not coroutines: the filter and the snapshot's reader go straight into the opening's
// frame, never a temporary of a co_await expression (which GCC 12 may destroy twice).
asio::awaitable<LogStream> EventService::stream_project_tasks(Uuid project_id) const {
    // The reader holds a copy of the service, not `this`: the source keeps it for the life of the
    // stream and calls it again after a lag, when the service object may be gone. The copy also
    // has to stay in place while a `list_snapshot` started on it is running.
    return filtered<ProjectTasksFilter>(
        store_, ProjectTasksFilter{db_, project_id},
        [self = *this, project_id](ProjectTasksFilter&) { return self.list_snapshot(project_id); });
}

asio::awaitable<LogStream> EventService::stream_all_tasks() const {
    return filtered<AllTasksFilter>(store_, AllTasksFilter{},
                                                [self = *this](AllTasksFilter&) { return self.list_snapshot(std::nullopt); });
}

namespace {

// The process list's snapshot; the chats it names are in scope from then on.
asio::awaitable<LogMsg> chat_processes_snapshot(db::DatabaseService db, ChatProcessesFilter& filter) {
    // `filter` is a reference held across the awaits below, so its owner must stay in place until
    // the snapshot is complete; both callers await the reader before they move or reuse the
    // filter.
    const Uuid chat_id = filter.chat_id;
    std::vector<models::ExecutionProcess> processes;
    if (filter.with_subchats) {
        processes =
            co_await models::ExecutionProcess::find_by_chat_id_with_subchats(db.pool(), chat_id, filter.show_soft_deleted);
    } else {
        processes = co_await models::ExecutionProcess::find_by_chat_id(db.pool(), chat_id, filter.show_soft_deleted);
    }
    // Needed for the main chat's own processes: `chat_in_scope` does not compare an id with
    // `chat_id`, it looks in this set and, with sub-chats, at a chat's `main_chat_id`.
    filter.known_chats.insert(chat_id);
    // Made an object explicitly, so that a chat without processes gives an empty object and not
    // null.
    Json map = Json::object();
    for (const auto& p : processes) {
        filter.known_chats.insert(p.chat_id);
        map[p.id.to_string()] = json::to_json(p);
    }
    if (filter.with_subchats) {
        // Adds the sub-chats that have no process in the list yet, so that their first process
        // needs no lookup.
        auto subs = co_await models::Chat::find_subchats(db.pool(), chat_id);
        for (const auto& c : subs) filter.known_chats.insert(c.id);
    }
    co_return patch_message(single_operation("replace", "/execution_processes", std::move(map)));
}

asio::awaitable<LogMsg> follow_up_draft_snapshot(db::DatabaseService db, Uuid chat_id) {
    auto draft = co_await models::FollowUpDraft::find_by_chat_id(db.pool(), chat_id);
    Json view = Json::object();
    if (draft) {
        view["follow_up_draft"] = json::to_json(*draft);
    } else {
        view["follow_up_draft"] = default_follow_up_draft(chat_id);
    }
    co_return patch_message(single_operation("replace", "/", std::move(view)));
}

}  // namespace

asio::awaitable<LogStream> EventService::stream_chat_execution_processes(Uuid chat_id, bool show_soft_deleted,
                                                                         bool with_subchats) const {
    // The set of known chats starts empty; the reader fills it through its reference to the filter
    // while the stream is being opened.
    return filtered<ChatProcessesFilter>(
        store_, ChatProcessesFilter{db_, chat_id, show_soft_deleted, with_subchats, {}},
        [db = db_](ChatProcessesFilter& filter) { return chat_processes_snapshot(db, filter); });
}

asio::awaitable<LogStream> EventService::stream_chat_follow_up_draft(Uuid chat_id) const {
    return filtered<FollowUpDraftFilter>(
        store_, FollowUpDraftFilter{chat_id},
        [db = db_, chat_id](FollowUpDraftFilter&) { return follow_up_draft_snapshot(db, chat_id); });
}

// Stands in for a draft when the chat has no row; nothing is stored. Each call makes a new id, so
// two defaults for the same chat differ and the id names no row in the database.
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
