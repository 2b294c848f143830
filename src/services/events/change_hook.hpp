#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/pool.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

// Row changes of the hooked pool's connections turned into events of the global
// store. SQLite reports each change while the writing statement runs; the changes
// are collected per connection, carried over at commit, dropped at rollback, and
// handed to their handlers only once the transaction is committed, so that every
// handler reads the row as committed. Deleted rows' ids are taken by the pre-update
// hook before the row goes, since afterwards its rowid may already name another row.
namespace orvanta::services::events {

using utils::Uuid;
using MsgStorePtr = std::shared_ptr<utils::msg_store::MsgStore>;
/// The running number of generic change entries; the first entry is 1.
using EntryCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

/// SQLite's operation codes: 18 insert, 23 update, 9 delete; any other is kept as unknown.
enum class ChangeOperation { Insert, Update, Delete, Unknown };
ChangeOperation change_operation_from_code(int code);
/// "insert", "update", "delete", "unknown".
std::string_view to_text(ChangeOperation op);

/// The tables whose changes become events.
enum class ChangedTable { Tasks, Chats, ExecutionProcesses, FollowUpDrafts };
/// Exact, case-sensitive match of the whole name; nothing for every other table.
std::optional<ChangedTable> changed_table_from_name(std::string_view name);

/// The ids a deleted row held, read before it was deleted; each absent when the
/// column could not be read.
struct DeletedRowIds {
    std::optional<Uuid> id;
    std::optional<Uuid> project_id;
    std::optional<Uuid> task_id;
    std::optional<Uuid> chat_id;
};

/// One committed change of a row.
struct RowChange {
    ChangedTable table = ChangedTable::Tasks;
    ChangeOperation op = ChangeOperation::Unknown;
    std::int64_t rowid = 0;
    /// Set for deletes whose row was read by the pre-update hook.
    std::optional<DeletedRowIds> deleted;
};

/// Texts of the task lists (the answers of the list routes, the first messages of the
/// live lists), each kept for as long as
/// no commit touched the rows a list shows: the hooked connections call
/// `commit_begins` before such a commit becomes visible and `commit_ends` once it is,
/// so a text is given out only while no commit is under way and none ended since
/// the text's rows were read. An answer is thus never older than a change that had
/// committed when it was asked for. Thread-safe.
class ListTextCache {
public:
    /// How many lists are kept (a few projects' boards).
    static constexpr std::size_t kMaxLists = 4;

    /// To be taken before the read of a text that is to be kept begins.
    std::uint64_t stamp() const { return version_.load(); }
    /// The kept text of the list (a project's, or every project's for none), when
    /// nothing it shows can have changed since it was read.
    std::shared_ptr<const std::string> find(const std::optional<Uuid>& list) const;
    /// Keeps the text read after `stamp` was taken; dropped at the next change.
    void store(const std::optional<Uuid>& list, std::uint64_t stamp, std::shared_ptr<const std::string> text);
    /// A copy of the kept text of the list to send, on the terms of `find`: the one
    /// made ahead by `make_spare` when there is one, whose pages are already in
    /// memory (after a pause the allocator has given free pages back, and a fresh
    /// copy of a large board faults in every page of it while the user waits).
    std::optional<std::string> take_copy(const std::optional<Uuid>& list);
    /// Makes the copy that the next `take_copy` of the list hands out. Blocks for the copy.
    void make_spare(const std::optional<Uuid>& list);

    /// The kept first message of the list's live stream (the whole list as one patch),
    /// on the terms of `find`. Shared, not copied: every viewer sends the same message.
    std::optional<utils::msg_store::LogMsg> find_snapshot(const std::optional<Uuid>& list) const;
    /// Keeps the snapshot read after `stamp` was taken; dropped at the next change.
    void store_snapshot(const std::optional<Uuid>& list, std::uint64_t stamp, utils::msg_store::LogMsg snapshot);

    void commit_begins();
    void commit_ends();

private:
    /// The version a kept text must have to be given out; none while a commit is
    /// under way (it may already be visible).
    std::optional<std::uint64_t> trusted_version() const;
    /// Keeps `item`, read at `item.version`, in place of what it replaces; drops what
    /// older versions left. Under the mutex.
    template <class Kept>
    void keep_locked(std::vector<Kept>& kept, Kept item);

    struct Entry {
        std::optional<Uuid> list;
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> text;
        std::optional<std::string> spare;
    };
    std::atomic<std::uint64_t> committing_{0};
    std::atomic<std::uint64_t> version_{0};
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // the most recently kept last
    struct Snapshot {
        std::optional<Uuid> list;
        std::uint64_t version = 0;
        utils::msg_store::LogMsg msg;
    };
    std::vector<Snapshot> snapshots_;  // the most recently kept last
};

/// The list texts of the hooked pool that `conn` belongs to; none on a connection
/// without the change hook (its commits are not seen, so nothing may be kept).
std::shared_ptr<ListTextCache> list_text_cache_of(db::sqlite::Connection& conn);

/// What every change handler works with.
struct HookEnv {
    /// Where the handlers run.
    boost::asio::any_io_executor executor;
    MsgStorePtr store;
    EntryCounter counter;
    /// The plainly opened database: the handlers' reads.
    db::DatabaseService lookup_db;
    /// Made by make_change_hook when empty.
    std::shared_ptr<ListTextCache> lists;
};

/// The after-connect step of the hooked pool: installs the change callbacks on the
/// connection (replacing any installed before) and prepares the reading of deleted
/// rows' ids from the connection's schema. The callbacks do no database work and
/// never block; each committed change starts one handler on `env.executor`.
db::AfterConnect make_change_hook(HookEnv env);

/// The change handler: reads the changed row back, then pushes its typed patch or a
/// generic change entry into the store. Logs its failures; never throws.
boost::asio::awaitable<void> handle_change(HookEnv env, RowChange change);

/// Re-sends the task-list entry of the task that owns the chat; nothing when the chat,
/// its task or the task's entry is gone. Throws the database error.
boost::asio::awaitable<void> push_chat_task_update(db::DbPool& pool, const MsgStorePtr& store, Uuid chat_id);

}  // namespace orvanta::services::events
