#pragma once

// The answers that show execution processes, images and chats. An execution process
// is never shown with the hidden part of its prompts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/image.hpp"
#include "executors/actions.hpp"
#include "server/records/codecs.hpp"
#include "services/model_json/chat.hpp"
#include "services/model_json/execution_process.hpp"

namespace orvanta::server::records {

using db::models::Chat;
using db::models::ChatRole;
using db::models::ExecutionProcess;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;

/// The folder, inside a worktree, under which a task's images are copied.
inline constexpr std::string_view kWorktreeImagesFolder = ".orvanta-images";

/// An execution process as the API shows it: the stored process's fourteen keys, with
/// every prompt of the action chain reduced to its visible part.
struct ExecutionProcessResponse {
    Uuid id;
    Uuid chat_id;
    ChatRole chat_role = ChatRole::Main;
    ExecutionProcessRunReason run_reason = ExecutionProcessRunReason::SetupScript;
    /// None (written as null) when the stored action does not read as an action; its
    /// raw text is never shown.
    std::optional<executors::ExecutorAction> executor_action;
    std::optional<std::string> before_head_commit;
    std::optional<std::string> after_head_commit;
    ExecutionProcessStatus status = ExecutionProcessStatus::Running;
    std::optional<std::int64_t> exit_code;
    bool dropped = false;
    DateTime started_at;
    std::optional<DateTime> completed_at;
    DateTime created_at;
    DateTime updated_at;

    /// Logs a warning (with the process id and the reader's error) when the stored
    /// action cannot be read. Never fails.
    static ExecutionProcessResponse from(ExecutionProcess process);

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = ExecutionProcessResponse;
        return j::record<R>("ExecutionProcessResponse", j::field("id", &R::id), j::field("chat_id", &R::chat_id),
                            j::field("chat_role", &R::chat_role), j::field("run_reason", &R::run_reason),
                            j::field("executor_action", &R::executor_action),
                            j::field("before_head_commit", &R::before_head_commit),
                            j::field("after_head_commit", &R::after_head_commit), j::field("status", &R::status),
                            j::field("exit_code", &R::exit_code), j::field("dropped", &R::dropped),
                            j::field("started_at", &R::started_at), j::field("completed_at", &R::completed_at),
                            j::field("created_at", &R::created_at), j::field("updated_at", &R::updated_at));
    }
};

/// Rewrites the JSON patch operations of one execution-process stream event: every
/// process value added or replaced under "/execution_processes/", and every member of
/// a snapshot replaced at "/execution_processes", becomes its response form. Other
/// operations, and values that do not read as a process, pass unchanged, in order.
Json rewrite_execution_process_patch(Json operations);

/// An image as the API shows it.
struct ImageResponse {
    Uuid id;
    /// The image's path inside a worktree: ".orvanta-images/" and the stored path.
    std::string file_path;
    std::string original_name;
    std::optional<std::string> mime_type;
    std::int64_t size_bytes = 0;
    std::string hash;
    DateTime created_at;
    DateTime updated_at;

    static ImageResponse from_image(db::models::Image image);

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = ImageResponse;
        return j::record<R>("ImageResponse", j::field("id", &R::id), j::field("file_path", &R::file_path),
                            j::field("original_name", &R::original_name), j::field("mime_type", &R::mime_type),
                            j::field("size_bytes", &R::size_bytes), j::field("hash", &R::hash),
                            j::field("created_at", &R::created_at), j::field("updated_at", &R::updated_at));
    }
};

/// POST /api/chats/{id}/replace-process.
struct ReplaceProcessResult {
    /// Processes the replacement marked as dropped.
    std::int64_t deleted_count = 0;
    bool git_reset_needed = false;
    bool git_reset_applied = false;
    std::optional<std::string> target_before_oid;
    std::optional<Uuid> new_execution_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = ReplaceProcessResult;
        return j::record<R>("ReplaceProcessResult", j::field("deleted_count", &R::deleted_count),
                            j::field("git_reset_needed", &R::git_reset_needed),
                            j::field("git_reset_applied", &R::git_reset_applied),
                            j::field("target_before_oid", &R::target_before_oid),
                            j::field("new_execution_id", &R::new_execution_id));
    }
};

/// POST /api/chats/{id}/subchats: the new sub-chat and its first process.
struct CreateSubchatResponse {
    Chat chat;
    ExecutionProcessResponse execution_process;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CreateSubchatResponse>("CreateSubchatResponse",
                                                j::field("chat", &CreateSubchatResponse::chat),
                                                j::field("execution_process", &CreateSubchatResponse::execution_process));
    }
};

/// The follow-up draft routes' answer; "image_ids" is written as null when none,
/// "sent_version" (the draft's own) left out when none.
struct FollowUpDraftResponse {
    Uuid chat_id;
    std::string prompt;
    bool queued = false;
    std::optional<std::string> variant;
    std::optional<std::vector<Uuid>> image_ids;
    std::int64_t version = 0;
    std::optional<std::int64_t> sent_version;

    static FollowUpDraftResponse from(const db::models::FollowUpDraft& draft);

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = FollowUpDraftResponse;
        return j::record<R>("FollowUpDraftResponse", j::field("chat_id", &R::chat_id), j::field("prompt", &R::prompt),
                            j::field("queued", &R::queued), j::field("variant", &R::variant),
                            j::field("image_ids", &R::image_ids), j::field("version", &R::version),
                            j::field("sent_version", &R::sent_version).skip_if_none());
    }
};

}  // namespace orvanta::server::records
