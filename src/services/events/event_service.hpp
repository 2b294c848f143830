#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "services/events/change_hook.hpp"
#include "services/events/event_error.hpp"
#include "services/events/patches.hpp"
#include "utils/msg_store.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::events {

using utils::msg_store::LogStream;

/// Database change events and the filtered views of them. A value of shared
/// handles: copies share the database and the global event store.
class EventService {
public:
    EventService(db::DatabaseService db, MsgStorePtr store);

    /// The after-connect step of the hooked pool (see make_change_hook): changes of
    /// tasks, chats, execution processes and follow-up drafts go into `store`, read
    /// back through `lookup_db`; handlers run on `executor` (the global runtime when
    /// empty). `counter` numbers the generic change entries.
    static db::AfterConnect create_hook(MsgStorePtr store, EntryCounter counter, db::DatabaseService lookup_db,
                                        boost::asio::any_io_executor executor);

    /// The global event store.
    const MsgStorePtr& msg_store() const { return store_; }
    const db::DatabaseService& db() const { return db_; }

    /// Re-sends the task-list entry of the task that owns the chat. Throws EventError.
    boost::asio::awaitable<void> push_chat_task_update(Uuid chat_id) const;

    // The filtered streams: one "replace" snapshot of the whole view, then the live
    // messages of the global store that concern it. Each subscribes before reading its
    // snapshot, so a change made meanwhile is seen (possibly in both). Opening throws
    // EventError when the snapshot cannot be read; the streams never yield an error.

    /// The project's unarchived tasks, "/tasks".
    boost::asio::awaitable<LogStream> stream_project_tasks(Uuid project_id) const;
    /// Every unarchived task, "/tasks".
    boost::asio::awaitable<LogStream> stream_all_tasks() const;
    /// The chat's processes (and its sub-chats' with `with_subchats`), "/execution_processes";
    /// dropped ones only with `show_soft_deleted`.
    boost::asio::awaitable<LogStream> stream_chat_execution_processes(Uuid chat_id, bool show_soft_deleted,
                                                                      bool with_subchats) const;
    /// The chat's follow-up draft (a fresh empty one when it has none), at "/" and then
    /// "/follow_up_draft".
    boost::asio::awaitable<LogStream> stream_chat_follow_up_draft(Uuid chat_id) const;

private:
    /// The first message of a live task list (a project's, or every project's for none).
    boost::asio::awaitable<utils::msg_store::LogMsg> list_snapshot(std::optional<Uuid> project) const;

    db::DatabaseService db_;
    MsgStorePtr store_;
};

/// The draft shown for a chat without one: a new id, empty prompt, version 0, now.
utils::json::Json default_follow_up_draft(Uuid chat_id);

}  // namespace orvanta::services::events
