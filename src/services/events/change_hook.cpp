#include "services/events/change_hook.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sqlite3.h>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/task.hpp"
#include "services/events/patches.hpp"
#include "services/model_json/events.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace orvanta::services::events {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
using records::RecordTypes;

std::shared_ptr<spdlog::logger> log() { return utils::logger("services::events::change_hook"); }

constexpr std::array<std::string_view, 4> kTableNames = {"tasks", "chats", "execution_processes", "follow_up_drafts"};
constexpr const char* kClientDataName = "orvanta.events.change_hook";
// The tables a task list is read from (the activity rows are kept from the first
// three by triggers; a project's deletion takes its tasks with it).
constexpr std::array<std::string_view, 5> kListedTables = {"tasks", "chats", "execution_processes", "task_activity",
                                                           "projects"};

bool listed_table(std::string_view name) {
    for (const auto t : kListedTables) {
        if (name == t) return true;
    }
    return false;
}

// Where the id columns of a watched table sit in the connection's schema.
struct TableLayout {
    int columns = 0;
    int id = -1;
    int project_id = -1;
    int task_id = -1;
    int chat_id = -1;
};

// Per-connection state of the callbacks. Only the thread that runs the connection's
// statement touches it (SQLite calls back on that thread), so it needs no lock.
struct ConnectionHook {
    HookEnv env;
    sqlite3* db = nullptr;
    std::array<TableLayout, 4> layouts{};
    std::vector<RowChange> pending;     // changes of the open transaction
    std::vector<RowChange> committing;  // past the commit hook, not yet seen committed
    std::map<std::pair<int, std::int64_t>, DeletedRowIds> deleted_ids;
    bool lists_touched = false;     // the open transaction changed a listed table
    bool lists_committing = false;  // past the commit hook with such changes
};

void lists_commit_ended(ConnectionHook& hook) {
    if (!hook.lists_committing) return;
    hook.lists_committing = false;
    hook.env.lists->commit_ends();
}

std::array<TableLayout, 4> read_layouts(db::sqlite::Connection& conn) {
    std::array<TableLayout, 4> out{};
    for (std::size_t i = 0; i < kTableNames.size(); ++i) {
        auto& layout = out[i];
        // The extended list numbers every column as the pre-update hook does, generated
        // columns included (the plain table_info leaves those out).
        conn.for_each(
            "SELECT cid, name FROM pragma_table_xinfo(?)",
            [&](const db::sqlite::Row& row) {
                const int cid = static_cast<int>(row.raw_int64(0));
                const std::string_view name = row.raw_text(1);
                ++layout.columns;
                if (name == "id") layout.id = cid;
                else if (name == "project_id") layout.project_id = cid;
                else if (name == "task_id") layout.task_id = cid;
                else if (name == "chat_id") layout.chat_id = cid;
            },
            kTableNames[i]);
    }
    return out;
}

std::optional<Uuid> old_uuid(sqlite3* db, int column) {
    if (column < 0) return std::nullopt;
    sqlite3_value* value = nullptr;
    if (sqlite3_preupdate_old(db, column, &value) != SQLITE_OK || value == nullptr) return std::nullopt;
    if (sqlite3_value_type(value) == SQLITE_BLOB) {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
        const int size = sqlite3_value_bytes(value);
        if (bytes == nullptr || size != 16) return std::nullopt;
        return Uuid::from_blob(std::span<const std::uint8_t>(bytes, 16));
    }
    if (sqlite3_value_type(value) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        if (text == nullptr) return std::nullopt;
        return Uuid::parse(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))));
    }
    return std::nullopt;
}

void on_preupdate(void* ctx, sqlite3* db, int op, const char*, const char* table, sqlite3_int64 key, sqlite3_int64) {
    if (table == nullptr) return;
    const auto which = changed_table_from_name(table);
    if (!which) return;
    if (op != SQLITE_DELETE) return;
    auto& hook = *static_cast<ConnectionHook*>(ctx);
    const auto& layout = hook.layouts[static_cast<std::size_t>(*which)];
    DeletedRowIds ids;
    // A schema that changed under this connection no longer matches the layout;
    // unknown ids are better than wrong ones.
    if (layout.columns > 0 && sqlite3_preupdate_count(db) == layout.columns) {
        ids.id = old_uuid(db, layout.id);
        ids.project_id = old_uuid(db, layout.project_id);
        ids.task_id = old_uuid(db, layout.task_id);
        ids.chat_id = old_uuid(db, layout.chat_id);
    }
    hook.deleted_ids[{static_cast<int>(*which), key}] = ids;
}

void on_update(void* ctx, int op, const char*, const char* table, sqlite3_int64 rowid) {
    if (table == nullptr) return;
    auto& hook = *static_cast<ConnectionHook*>(ctx);
    if (listed_table(table)) hook.lists_touched = true;
    const auto which = changed_table_from_name(table);
    if (!which) return;
    RowChange change;
    change.table = *which;
    change.op = change_operation_from_code(op);
    change.rowid = rowid;
    if (change.op == ChangeOperation::Delete) {
        auto it = hook.deleted_ids.find({static_cast<int>(*which), rowid});
        if (it != hook.deleted_ids.end()) {
            change.deleted = it->second;
            hook.deleted_ids.erase(it);
        }
    }
    hook.pending.push_back(std::move(change));
}

asio::awaitable<void> handle_changes(HookEnv env, std::vector<RowChange> changes);

int on_commit(void* ctx) {
    auto& hook = *static_cast<ConnectionHook*>(ctx);
    for (auto& c : hook.pending) hook.committing.push_back(std::move(c));
    hook.pending.clear();
    hook.deleted_ids.clear();
    // Before the commit is visible: from here no kept list text is given out until
    // it has ended (a COMMIT retried after a busy one is still the same commit).
    if (hook.lists_touched && !hook.lists_committing) {
        hook.lists_committing = true;
        hook.env.lists->commit_begins();
    }
    hook.lists_touched = false;
    return 0;  // let the commit go on
}

void on_rollback(void* ctx) {
    auto& hook = *static_cast<ConnectionHook*>(ctx);
    hook.pending.clear();
    hook.committing.clear();
    hook.deleted_ids.clear();
    hook.lists_touched = false;
    lists_commit_ended(hook);
}

// Runs when a statement has finished, after the commit of an automatic transaction
// and after an explicit COMMIT: the first moment the changes are visible to the
// handlers' connections.
int on_statement_end(unsigned type, void* ctx, void* stmt, void*) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto& hook = *static_cast<ConnectionHook*>(ctx);
    if (hook.committing.empty() && !hook.lists_committing) return 0;
    // A COMMIT that failed busy leaves its transaction open: wait for its outcome.
    if (!sqlite3_get_autocommit(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)))) return 0;
    lists_commit_ended(hook);
    if (hook.committing.empty()) return 0;
    std::vector<RowChange> ready;
    ready.swap(hook.committing);
    if (ready.size() == 1) {
        asio::co_spawn(hook.env.executor, handle_change(hook.env, std::move(ready.front())), asio::detached);
    } else {
        asio::co_spawn(hook.env.executor, handle_changes(hook.env, std::move(ready)), asio::detached);
    }
    return 0;
}

void uninstall(sqlite3* db) {
    sqlite3_preupdate_hook(db, nullptr, nullptr);
    sqlite3_update_hook(db, nullptr, nullptr);
    sqlite3_commit_hook(db, nullptr, nullptr);
    sqlite3_rollback_hook(db, nullptr, nullptr);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
}

// Runs while the connection closes (or when a new hook replaces this one); SQLite may
// still roll back afterwards, so the callbacks go before the state does.
void destroy_hook(void* p) {
    auto* hook = static_cast<ConnectionHook*>(p);
    uninstall(hook->db);
    // A commit whose end was never seen would keep every list text unused for good.
    lists_commit_ended(*hook);
    delete hook;
}

// The change handler

std::optional<RecordTypes> deleted_form(ChangedTable table, std::int64_t rowid, const DeletedRowIds& ids) {
    switch (table) {
    case ChangedTable::Tasks: return RecordTypes(records::DeletedTask{rowid, ids.project_id, ids.id});
    case ChangedTable::Chats: return RecordTypes(records::DeletedChat{rowid, ids.task_id});
    case ChangedTable::ExecutionProcesses:
        return RecordTypes(records::DeletedExecutionProcess{rowid, ids.chat_id, ids.id});
    case ChangedTable::FollowUpDrafts: return RecordTypes(records::DeletedFollowUpDraft{rowid, ids.chat_id});
    }
    return std::nullopt;
}

template <class Row>
std::optional<RecordTypes> found_or_gone(std::optional<Row> row, ChangedTable table, std::int64_t rowid) {
    if (row) return RecordTypes(std::move(*row));
    return deleted_form(table, rowid, DeletedRowIds{});
}

asio::awaitable<std::optional<RecordTypes>> build_record(const HookEnv& env, const RowChange& change) {
    if (change.op == ChangeOperation::Delete) {
        DeletedRowIds ids;
        if (change.deleted) ids = *change.deleted;
        co_return deleted_form(change.table, change.rowid, ids);
    }
    auto& pool = env.lookup_db.pool();
    const std::int64_t rowid = change.rowid;
    switch (change.table) {
    case ChangedTable::Tasks:
        try {
            auto row = co_await models::Task::find_by_rowid(pool, rowid);
            co_return found_or_gone(std::move(row), change.table, rowid);
        } catch (const std::exception& e) {
            log()->error("Failed to fetch task: {}", e.what());
        }
        break;
    case ChangedTable::Chats:
        try {
            auto row = co_await models::Chat::find_by_rowid(pool, rowid);
            co_return found_or_gone(std::move(row), change.table, rowid);
        } catch (const std::exception& e) {
            log()->error("Failed to fetch chat: {}", e.what());
        }
        break;
    case ChangedTable::ExecutionProcesses:
        try {
            auto row = co_await models::ExecutionProcess::find_by_rowid(pool, rowid);
            co_return found_or_gone(std::move(row), change.table, rowid);
        } catch (const std::exception& e) {
            log()->error("Failed to fetch execution_process: {}", e.what());
        }
        break;
    case ChangedTable::FollowUpDrafts:
        try {
            auto row = co_await models::FollowUpDraft::find_by_rowid(pool, rowid);
            co_return found_or_gone(std::move(row), change.table, rowid);
        } catch (const std::exception& e) {
            log()->error("Failed to fetch follow_up_draft: {}", e.what());
        }
        break;
    }
    co_return std::nullopt;
}

// The task-list entry of a task of the project (archived tasks are not listed);
// a failed query counts as no entry.
asio::awaitable<std::optional<models::TaskWithChatStatus>> task_entry(db::DbPool& pool, Uuid project_id,
                                                                      Uuid task_id) {
    std::optional<models::TaskWithChatStatus> entry;
    try {
        entry = co_await models::Task::find_listed_with_chat_status(pool, task_id);
    } catch (const std::exception& e) {
        log()->error("Failed to fetch the task-list entry of task {}: {}", task_id, e.what());
        entry.reset();
    }
    if (entry && entry->task.project_id != project_id) entry.reset();
    co_return entry;
}

// The task-list entry of the chat's task, looked up by task id.
asio::awaitable<std::optional<models::TaskWithChatStatus>> entry_of_task(db::DbPool& pool, Uuid task_id) {
    std::optional<models::Task> task;
    try {
        task = co_await models::Task::find_by_id(pool, task_id);
    } catch (const std::exception& e) {
        log()->error("Failed to fetch task {}: {}", task_id, e.what());
    }
    if (!task) co_return std::nullopt;
    co_return co_await task_entry(pool, task->project_id, task_id);
}

void push_generic(const HookEnv& env, ChangeOperation op, RecordTypes record) {
    const std::uint64_t n = env.counter->fetch_add(1) + 1;
    auto event = records::make_event_patch(n, std::string(to_text(op)), std::move(record));
    env.store->push_patch(records::to_json_patch(event));
}

asio::awaitable<void> publish(const HookEnv& env, ChangeOperation op, RecordTypes record) {
    auto& pool = env.lookup_db.pool();
    const bool insert = op == ChangeOperation::Insert;
    switch (record.index()) {
    case 0: {  // Task
        const auto& task = std::get<models::Task>(record);
        auto entry = co_await task_entry(pool, task.project_id, task.id);
        if (entry) {
            if (insert) {
                env.store->push_patch(task_patch::add(*entry));
            } else {
                env.store->push_patch(task_patch::replace(*entry));
            }
            co_return;
        }
        break;
    }
    case 1: {  // Chat
        auto entry = co_await entry_of_task(pool, std::get<models::Chat>(record).task_id);
        if (entry) {
            env.store->push_patch(task_patch::replace(*entry));
            co_return;
        }
        break;
    }
    case 2: {  // ExecutionProcess
        const auto& process = std::get<models::ExecutionProcess>(record);
        if (insert) {
            env.store->push_patch(execution_process_patch::add(process));
        } else {
            env.store->push_patch(execution_process_patch::replace(process));
        }
        try {
            co_await push_chat_task_update(pool, env.store, process.chat_id);
        } catch (const std::exception& e) {
            log()->error("Failed to push task update after execution process change: {}", e.what());
        }
        co_return;
    }
    case 3:  // FollowUpDraft
        break;
    case 4: {  // DeletedTask
        const auto& gone = std::get<records::DeletedTask>(record);
        if (gone.task_id) {
            env.store->push_patch(task_patch::remove(*gone.task_id));
            co_return;
        }
        break;
    }
    case 5: {  // DeletedChat
        const auto& gone = std::get<records::DeletedChat>(record);
        if (gone.task_id) {
            auto entry = co_await entry_of_task(pool, *gone.task_id);
            if (entry) {
                env.store->push_patch(task_patch::replace(*entry));
                co_return;
            }
        }
        break;
    }
    case 6: {  // DeletedExecutionProcess
        const auto& gone = std::get<records::DeletedExecutionProcess>(record);
        if (gone.process_id) {
            env.store->push_patch(execution_process_patch::remove(*gone.process_id));
            if (gone.chat_id) {
                try {
                    co_await push_chat_task_update(pool, env.store, *gone.chat_id);
                } catch (const std::exception& e) {
                    log()->error("Failed to push task update after execution process removal: {}", e.what());
                }
            }
            co_return;
        }
        break;
    }
    default:  // DeletedFollowUpDraft
        break;
    }
    push_generic(env, op, std::move(record));
}

// A transaction of many rows (a clean-up pass, an archived batch) is read back a
// slice at a time: the task and chat rows of the slice, then the list entries of
// their tasks, each in one statement, where one change alone costs two or three.
// The messages are the ones handle_change gives, in the changes' order; every
// change the slice's reads do not settle goes through handle_change itself.
constexpr std::size_t kReadTogetherFrom = 8;
constexpr std::size_t kReadTogether = 500;

asio::awaitable<void> handle_slice(const HookEnv& env, std::span<RowChange> slice) {
    auto& pool = env.lookup_db.pool();
    std::vector<std::int64_t> task_rows;
    std::vector<std::int64_t> chat_rows;
    for (const auto& c : slice) {
        if (c.op == ChangeOperation::Delete) continue;
        if (c.table == ChangedTable::Tasks) task_rows.push_back(c.rowid);
        else if (c.table == ChangedTable::Chats) chat_rows.push_back(c.rowid);
    }
    std::unordered_map<std::int64_t, models::Task> tasks;
    std::unordered_map<std::int64_t, Uuid> chat_tasks;
    std::unordered_map<Uuid, models::TaskWithChatStatus> entries;
    bool read = true;
    try {
        tasks = co_await models::Task::find_by_rowids(pool, std::move(task_rows));
        if (!chat_rows.empty()) {
            co_await pool.run([&](db::sqlite::Connection& c) {
                c.for_each(
                    "SELECT rowid, task_id FROM chats WHERE rowid IN (" + db::sqlite::placeholders(chat_rows.size()) + ")",
                    [&](const db::sqlite::Row& row) { chat_tasks.emplace(row.raw_int64(0), row.get<Uuid>(1)); },
                    db::sqlite::each(chat_rows));
            });
        }
        std::vector<Uuid> ids;
        ids.reserve(tasks.size() + chat_tasks.size());
        for (const auto& [rowid, task] : tasks) ids.push_back(task.id);
        for (const auto& [rowid, task_id] : chat_tasks) ids.push_back(task_id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        entries = co_await models::Task::find_listed_with_chat_status_of(pool, std::move(ids));
    } catch (const std::exception&) {
        read = false;  // each change reads its own rows again, and logs what fails
    }
    for (auto& change : slice) {
        if (read && change.op != ChangeOperation::Delete && change.table == ChangedTable::Tasks) {
            auto row = tasks.find(change.rowid);
            if (row != tasks.end()) {
                auto entry = entries.find(row->second.id);
                if (entry != entries.end() && entry->second.task.project_id == row->second.project_id) {
                    if (change.op == ChangeOperation::Insert) {
                        env.store->push_patch(task_patch::add(entry->second));
                    } else {
                        env.store->push_patch(task_patch::replace(entry->second));
                    }
                } else {
                    push_generic(env, change.op, RecordTypes(row->second));
                }
                continue;
            }
        }
        if (read && change.op != ChangeOperation::Delete && change.table == ChangedTable::Chats) {
            auto row = chat_tasks.find(change.rowid);
            if (row != chat_tasks.end()) {
                auto entry = entries.find(row->second);
                if (entry != entries.end()) {
                    env.store->push_patch(task_patch::replace(entry->second));
                    continue;
                }
            }
        }
        RowChange one = std::move(change);
        co_await handle_change(env, std::move(one));
    }
}

// The changes of one transaction, one after another: a transaction of thousands of
// rows would otherwise hold a waiting handler per row at once.
asio::awaitable<void> handle_changes(HookEnv env, std::vector<RowChange> changes) {
    if (changes.size() < kReadTogetherFrom) {
        for (auto& change : changes) {
            RowChange one = std::move(change);
            co_await handle_change(env, std::move(one));
        }
        co_return;
    }
    std::span<RowChange> all(changes);
    for (std::size_t begin = 0; begin < all.size(); begin += kReadTogether) {
        co_await handle_slice(env, all.subspan(begin, std::min(kReadTogether, all.size() - begin)));
    }
}

}  // namespace

ChangeOperation change_operation_from_code(int code) {
    switch (code) {
    case 18: return ChangeOperation::Insert;
    case 23: return ChangeOperation::Update;
    case 9: return ChangeOperation::Delete;
    default: return ChangeOperation::Unknown;
    }
}

std::string_view to_text(ChangeOperation op) {
    switch (op) {
    case ChangeOperation::Insert: return "insert";
    case ChangeOperation::Update: return "update";
    case ChangeOperation::Delete: return "delete";
    case ChangeOperation::Unknown: break;
    }
    return "unknown";
}

std::optional<ChangedTable> changed_table_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kTableNames.size(); ++i) {
        if (name == kTableNames[i]) return static_cast<ChangedTable>(i);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ListTextCache::trusted_version() const {
    if (committing_.load() != 0) return std::nullopt;
    return version_.load();
}

template <class Kept>
void ListTextCache::keep_locked(std::vector<Kept>& kept, Kept item) {
    const auto now = version_.load();
    // Texts of an older version are never given out again: they only hold memory.
    std::erase_if(kept, [&](const Kept& k) { return k.list == item.list || k.version != now; });
    if (item.version != now) return;
    if (kept.size() >= kMaxLists) kept.erase(kept.begin());
    kept.push_back(std::move(item));
}

std::shared_ptr<const std::string> ListTextCache::find(const std::optional<Uuid>& list) const {
    const auto now = trusted_version();
    if (!now) return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        if (e.list == list && e.version == *now) return e.text;
    }
    return nullptr;
}

void ListTextCache::store(const std::optional<Uuid>& list, std::uint64_t stamp,
                          std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    keep_locked(entries_, Entry{list, stamp, std::move(text)});
}

std::optional<std::string> ListTextCache::take_copy(const std::optional<Uuid>& list) {
    const auto now = trusted_version();
    if (!now) return std::nullopt;
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_) {
            if (e.list != list || e.version != *now) continue;
            if (e.spare) {
                std::optional<std::string> out = std::move(e.spare);
                e.spare.reset();
                return out;
            }
            text = e.text;
        }
    }
    if (!text) return std::nullopt;
    return std::string(*text);
}

void ListTextCache::make_spare(const std::optional<Uuid>& list) {
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.list == list && !e.spare) text = e.text;
        }
    }
    if (!text) return;
    std::string copy(*text);
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        // Only for the same text: one read since holds other records.
        if (e.list == list && e.text == text && !e.spare) e.spare = std::move(copy);
    }
}

std::optional<utils::msg_store::LogMsg> ListTextCache::find_snapshot(const std::optional<Uuid>& list) const {
    const auto now = trusted_version();
    if (!now) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const auto& s : snapshots_) {
        if (s.list == list && s.version == *now) return s.msg;
    }
    return std::nullopt;
}

void ListTextCache::store_snapshot(const std::optional<Uuid>& list, std::uint64_t stamp,
                                   utils::msg_store::LogMsg snapshot) {
    std::lock_guard lock(mutex_);
    keep_locked(snapshots_, Snapshot{list, stamp, std::move(snapshot)});
}

void ListTextCache::commit_begins() { committing_.fetch_add(1); }

void ListTextCache::commit_ends() {
    // The version moves before the count drops: whoever sees no commit under way
    // also sees the version of every commit that ended.
    version_.fetch_add(1);
    committing_.fetch_sub(1);
}

std::shared_ptr<ListTextCache> list_text_cache_of(db::sqlite::Connection& conn) {
    auto* hook = static_cast<ConnectionHook*>(sqlite3_get_clientdata(conn.handle(), kClientDataName));
    if (hook == nullptr) return nullptr;
    return hook->env.lists;
}

db::AfterConnect make_change_hook(HookEnv env) {
    if (!env.executor) env.executor = utils::runtime::rt().executor();
    if (!env.counter) env.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!env.lists) env.lists = std::make_shared<ListTextCache>();
    return [env = std::move(env)](db::sqlite::Connection& conn) {
        auto hook = std::make_unique<ConnectionHook>();
        hook->env = env;
        hook->db = conn.handle();
        hook->layouts = read_layouts(conn);
        ConnectionHook* raw = hook.release();
        // SQLite owns the state from here and frees it when the connection closes
        // (or right away when this call fails).
        const int rc = sqlite3_set_clientdata(raw->db, kClientDataName, raw, &destroy_hook);
        if (rc != SQLITE_OK) conn.throw_error(rc);
        sqlite3_preupdate_hook(raw->db, &on_preupdate, raw);
        sqlite3_update_hook(raw->db, &on_update, raw);
        sqlite3_commit_hook(raw->db, &on_commit, raw);
        sqlite3_rollback_hook(raw->db, &on_rollback, raw);
        sqlite3_trace_v2(raw->db, SQLITE_TRACE_PROFILE, &on_statement_end, raw);
    };
}

asio::awaitable<void> handle_change(HookEnv env, RowChange change) {
    try {
        auto record = co_await build_record(env, change);
        if (!record) co_return;
        co_await publish(env, change.op, std::move(*record));
    } catch (const std::exception& e) {
        log()->error("Failed to handle the {} of {} row {}: {}", to_text(change.op),
                     kTableNames[static_cast<std::size_t>(change.table)], change.rowid, e.what());
    }
}

asio::awaitable<void> push_chat_task_update(db::DbPool& pool, const MsgStorePtr& store, Uuid chat_id) {
    auto chat = co_await models::Chat::find_by_id(pool, chat_id);
    if (!chat) co_return;
    auto entry = co_await models::Task::find_listed_with_chat_status(pool, chat->task_id);
    if (entry) store->push_patch(task_patch::replace(*entry));
}

}  // namespace orvanta::services::events
