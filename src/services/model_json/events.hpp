#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "services/model_json/chat.hpp"
#include "services/model_json/execution_process.hpp"
#include "services/model_json/task.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::records {

using utils::Uuid;

/// A deleted task row (or a changed one that could not be read again).
struct DeletedTask {
    std::int64_t rowid = 0;
    std::optional<Uuid> project_id;
    std::optional<Uuid> task_id;

    friend bool operator==(const DeletedTask&, const DeletedTask&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<DeletedTask>("DeletedTask", j::field("rowid", &DeletedTask::rowid),
                                      j::field("project_id", &DeletedTask::project_id),
                                      j::field("task_id", &DeletedTask::task_id));
    }
};

struct DeletedChat {
    std::int64_t rowid = 0;
    std::optional<Uuid> task_id;

    friend bool operator==(const DeletedChat&, const DeletedChat&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<DeletedChat>("DeletedChat", j::field("rowid", &DeletedChat::rowid),
                                      j::field("task_id", &DeletedChat::task_id));
    }
};

struct DeletedExecutionProcess {
    std::int64_t rowid = 0;
    std::optional<Uuid> chat_id;
    std::optional<Uuid> process_id;

    friend bool operator==(const DeletedExecutionProcess&, const DeletedExecutionProcess&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using D = DeletedExecutionProcess;
        return j::record<D>("DeletedExecutionProcess", j::field("rowid", &D::rowid),
                            j::field("chat_id", &D::chat_id), j::field("process_id", &D::process_id));
    }
};

struct DeletedFollowUpDraft {
    std::int64_t rowid = 0;
    std::optional<Uuid> chat_id;

    friend bool operator==(const DeletedFollowUpDraft&, const DeletedFollowUpDraft&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using D = DeletedFollowUpDraft;
        return j::record<D>("DeletedFollowUpDraft", j::field("rowid", &D::rowid), j::field("chat_id", &D::chat_id));
    }
};

/// The record a change event carries: "type" names the alternative, "data" holds it.
struct RecordTypes : std::variant<db::models::Task, db::models::Chat, db::models::ExecutionProcess,
                                  db::models::FollowUpDraft, DeletedTask, DeletedChat, DeletedExecutionProcess,
                                  DeletedFollowUpDraft> {
    using variant::variant;

    /// "TASK", "CHAT", ..., "DELETED_FOLLOW_UP_DRAFT".
    std::string_view type_name() const;
};

struct RecordTypesCodec {
    static utils::json::Json encode(const RecordTypes& record);
    static RecordTypes decode(const utils::json::Json& value);
};
inline RecordTypesCodec json_codec(RecordTypes*) {
    return {};
}

/// The value of a change event.
struct EventPatchInner {
    /// "insert", "update", "delete" or "unknown".
    std::string db_op;
    RecordTypes record;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<EventPatchInner>("EventPatchInner", j::field("db_op", &EventPatchInner::db_op),
                                          j::field("record", &EventPatchInner::record));
    }
};

/// A change event: one JSON Patch "add" operation at "/entries/<n>".
struct EventPatch {
    std::string op;
    std::string path;
    EventPatchInner value;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<EventPatch>("EventPatch", j::field("op", &EventPatch::op),
                                     j::field("path", &EventPatch::path), j::field("value", &EventPatch::value));
    }
};

/// The database operation of an SQLite change notification: 18 "insert",
/// 23 "update", 9 "delete", anything else "unknown".
std::string_view db_op_name(int sqlite_op);

/// The change event numbered `n`: op "add", path "/entries/<n>".
EventPatch make_event_patch(std::uint64_t n, std::string db_op, RecordTypes record);

/// The event as the JSON Patch that is pushed: an array holding its one operation.
utils::json::Json to_json_patch(const EventPatch& event);

}  // namespace orvanta::services::records
