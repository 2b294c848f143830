#pragma once

// The bodies and answers of the task routes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/models/task.hpp"
#include "executors/profile_id.hpp"
#include "server/records/codecs.hpp"
#include "services/model_json/task.hpp"
#include "utils/workflow_parser.hpp"

// The task inputs are the model's own structs; their JSON forms sit beside them so
// that the record kit finds them.
namespace orvanta::db::models {

/// Eight keys; "project_id", "title" and "workflow_id" required. The array form has
/// all eight elements.
constexpr auto json_record(CreateTask*) {
    namespace j = utils::json;
    using T = CreateTask;
    return j::record<T>("CreateTask", j::field("project_id", &T::project_id), j::field("title", &T::title),
                        j::field("description", &T::description), j::field("parent_chat_id", &T::parent_chat_id),
                        j::field("image_ids", &T::image_ids), j::field("workflow_id", &T::workflow_id),
                        j::field("auto_start_next_step", &T::auto_start_next_step),
                        j::field("default_executor_profile_id", &T::default_executor_profile_id)
                            .with<server::records::OptionalProfileIdJson>());
}

/// Seven keys, all optional; null is the same as absent, so nothing can be cleared.
constexpr auto json_record(UpdateTask*) {
    namespace j = utils::json;
    using T = UpdateTask;
    return j::record<T>("UpdateTask", j::field("title", &T::title), j::field("description", &T::description),
                        j::field("status", &T::status), j::field("parent_chat_id", &T::parent_chat_id),
                        j::field("image_ids", &T::image_ids),
                        j::field("auto_start_next_step", &T::auto_start_next_step),
                        j::field("default_executor_profile_id", &T::default_executor_profile_id)
                            .with<server::records::OptionalProfileIdJson>());
}

}  // namespace orvanta::db::models

namespace orvanta::server::records {

using db::models::CreateTask;
using db::models::UpdateTask;
using executors::ExecutorProfileId;

/// POST /api/tasks.
struct CreateTaskRequest {
    CreateTask task;
    std::string base_branch;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CreateTaskRequest>("CreateTaskRequest", j::field("task", &CreateTaskRequest::task),
                                            j::field("base_branch", &CreateTaskRequest::base_branch));
    }
};

/// POST /api/tasks/create-and-start-chat.
struct CreateAndStartChatRequest {
    CreateTask task;
    std::string base_branch;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CreateAndStartChatRequest;
        return j::record<R>("CreateAndStartChatRequest", j::field("task", &R::task),
                            j::field("base_branch", &R::base_branch));
    }
};

/// POST /api/tasks/{task_id}/start. Both fields may also be missing from the end of
/// the array form; the route chooses what a missing one means.
struct StartTaskRequest {
    std::optional<ExecutorProfileId> executor_profile_id;
    std::optional<std::string> base_branch;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = StartTaskRequest;
        return j::record<R>("StartTaskRequest", j::field("executor_profile_id", &R::executor_profile_id).defaulted(),
                            j::field("base_branch", &R::base_branch).defaulted());
    }
};

/// POST /api/tasks/{task_id}/plan/start-step.
struct StartWorkflowStepRequest {
    std::string step_name;
    std::optional<ExecutorProfileId> executor_profile_id;
    std::optional<std::string> base_branch;
    /// Absent and null both mean true; see reuses_parent_worktree().
    std::optional<bool> reuse_parent_worktree;

    bool reuses_parent_worktree() const { return reuse_parent_worktree.value_or(true); }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = StartWorkflowStepRequest;
        return j::record<R>("StartWorkflowStepRequest", j::field("step_name", &R::step_name),
                            j::field("executor_profile_id", &R::executor_profile_id),
                            j::field("base_branch", &R::base_branch),
                            j::field("reuse_parent_worktree", &R::reuse_parent_worktree));
    }
};

/// POST /api/tasks/{task_id}/plan/steps. The array form may stop after the title or
/// the description.
/// The agent of a plan step: an agent the system knows, read as every other executor
/// field is; under its one key "executor" only, as a plan writes it.
struct PlanStepProfile {
    executors::BaseCodingAgent executor = executors::BaseCodingAgent::ClaudeCode;
    std::optional<std::string> variant;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<PlanStepProfile>(
            "ExecutorProfileId",
            j::field("executor", &PlanStepProfile::executor).with<executors::NormalizedAgentCodec>(),
            j::field("variant", &PlanStepProfile::variant).skip_if_none());
    }
};

struct CreateStepRequest {
    std::string step_title;
    std::optional<std::string> step_description;
    std::optional<PlanStepProfile> executor_profile_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CreateStepRequest;
        return j::record<R>("CreateStepRequest", j::field("step_title", &R::step_title),
                            j::field("step_description", &R::step_description).defaulted(),
                            j::field("executor_profile_id", &R::executor_profile_id).defaulted());
    }
};

/// PUT /api/tasks/{task_id}/files/{*path}.
struct UpdateFileRequest {
    std::string content;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<UpdateFileRequest>("UpdateFileRequest", j::field("content", &UpdateFileRequest::content));
    }
};

/// GET /api/tasks/{task_id}/files/{*path} for a text file; `modified_at` in RFC 3339.
struct TaskFileContent {
    std::string content;
    std::string path;
    std::uint64_t size = 0;
    std::string modified_at;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = TaskFileContent;
        return j::record<R>("TaskFileContent", j::field("content", &R::content), j::field("path", &R::path),
                            j::field("size", &R::size), j::field("modified_at", &R::modified_at));
    }
};

/// The answer of PUT /api/tasks/{task_id}/files/{*path}: the file as written.
struct TaskFileWritten {
    bool success = true;
    std::string path;
    std::uint64_t size = 0;
    std::string modified_at;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = TaskFileWritten;
        return j::record<R>("TaskFileWritten", j::field("success", &R::success), j::field("path", &R::path),
                            j::field("size", &R::size), j::field("modified_at", &R::modified_at));
    }
};

/// POST /api/tasks/{task_id}/open-editor; read as std::optional<OpenTaskEditorRequest>
/// so that a body of null means no overrides.
struct OpenTaskEditorRequest {
    std::optional<std::string> editor_type;
    std::optional<std::string> custom_command;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = OpenTaskEditorRequest;
        return j::record<R>("OpenTaskEditorRequest", j::field("editor_type", &R::editor_type),
                            j::field("custom_command", &R::custom_command));
    }
};

/// POST /api/tasks/{task_id}/files/open-editor.
struct OpenFileEditorRequest {
    std::string file_path;
    std::optional<std::string> editor_type;
    std::optional<std::string> custom_command;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = OpenFileEditorRequest;
        return j::record<R>("OpenFileEditorRequest", j::field("file_path", &R::file_path),
                            j::field("editor_type", &R::editor_type), j::field("custom_command", &R::custom_command));
    }
};

/// A file time written as {"secs_since_epoch", "nanos_since_epoch"}. Writing a time
/// before 1970 throws SerializeError.
struct SystemTime {
    std::chrono::sys_time<std::chrono::nanoseconds> time{};

    static SystemTime from_file_time(std::filesystem::file_time_type t);
};

struct SystemTimeCodec {
    static Json encode(const SystemTime& t);
};
inline SystemTimeCodec json_codec(SystemTime*) {
    return {};
}

/// One regular file of a task's context folder.
struct ContextFileInfo {
    std::string name;
    /// The listed folder's relative path and the name joined by "/" (the name alone
    /// for the folder ".").
    std::string relative_path;
    std::uint64_t size = 0;
    SystemTime modified_at;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = ContextFileInfo;
        return j::record<R>("ContextFileInfo", j::field("name", &R::name), j::field("relative_path", &R::relative_path),
                            j::field("size", &R::size), j::field("modified_at", &R::modified_at));
    }
};

/// The answer of starting a task (alone or when it is created).
struct StartTaskResponse {
    Uuid task_id;
    Uuid chat_id;
    bool is_step_execution = false;
    std::optional<std::string> chat_title;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = StartTaskResponse;
        return j::record<R>("StartTaskResponse", j::field("task_id", &R::task_id), j::field("chat_id", &R::chat_id),
                            j::field("is_step_execution", &R::is_step_execution),
                            j::field("chat_title", &R::chat_title));
    }
};

}  // namespace orvanta::server::records
