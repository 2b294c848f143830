#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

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

/// What every change handler works with.
struct HookEnv {
    /// Where the handlers run.
    boost::asio::any_io_executor executor;
    MsgStorePtr store;
    EntryCounter counter;
    /// The plainly opened database: the handlers' reads.
    db::DatabaseService lookup_db;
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
