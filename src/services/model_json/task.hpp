#pragma once

#include <optional>

#include "db/models/task.hpp"
#include "executors/profile_id.hpp"
#include "utils/json/record.hpp"

// The JSON forms of tasks. The declarations sit in the models' namespace so that the
// record kit finds them beside the row types.
namespace orvanta::db::models {

constexpr auto json_enum(TaskStatus*) {
    using S = TaskStatus;
    return utils::json::enumeration<S>("TaskStatus", {
                                                         {S::Todo, "todo"},
                                                         {S::InProgress, "inprogress"},
                                                         {S::InReview, "inreview"},
                                                         {S::Done, "done"},
                                                         {S::Cancelled, "cancelled"},
                                                     });
}

/// Twelve keys in declaration order; `default_executor_profile_id` is left out when
/// none and otherwise written as the identifier's object (writing fails when the
/// stored text is not an identifier); on reading it is stored as canonical text.
constexpr auto json_record(Task*) {
    namespace j = utils::json;
    return j::record<Task>(
        "Task", j::field("id", &Task::id), j::field("project_id", &Task::project_id), j::field("title", &Task::title),
        j::field("description", &Task::description), j::field("status", &Task::status),
        j::field("actions_required_count", &Task::actions_required_count),
        j::field("parent_chat_id", &Task::parent_chat_id),
        j::field("auto_start_next_step", &Task::auto_start_next_step),
        j::field("default_executor_profile_id", &Task::default_executor_profile_id)
            .skip_if_none()
            .with<executors::ExecutorProfileIdJsonText>(),
        j::field("archived_at", &Task::archived_at), j::field("created_at", &Task::created_at),
        j::field("updated_at", &Task::updated_at));
}

/// One flat object: the task's keys, then the six chat facts.
struct TaskWithChatStatusCodec {
    static utils::json::Json encode(const TaskWithChatStatus& value);
    /// The same object written straight as text.
    static void append_text(std::string& out, const TaskWithChatStatus& value);
    static TaskWithChatStatus decode(const utils::json::Json& value);
};
inline TaskWithChatStatusCodec json_codec(TaskWithChatStatus*) {
    return {};
}

}  // namespace orvanta::db::models

namespace orvanta::services::records {

using db::models::Task;
using db::models::TaskStatus;
using db::models::TaskWithChatStatus;

/// The task's default profile as an identifier; none when absent or when the stored
/// text does not read as one.
std::optional<executors::ExecutorProfileId> default_executor_profile_id(const Task& task);

}  // namespace orvanta::services::records
