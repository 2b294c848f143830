#pragma once

// The bodies of the chat routes, and of the project route that opens an editor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/chat.hpp"
#include "db/models/follow_up_draft.hpp"
#include "executors/profile_id.hpp"
#include "server/records/codecs.hpp"
#include "services/model_json/chat.hpp"

namespace orvanta::db::models {

/// POST /api/chats/{id}/follow-up. "executor" must be an agent key spelled exactly;
/// it is kept as that text.
constexpr auto json_record(CreateFollowUpChat*) {
    namespace j = utils::json;
    using C = CreateFollowUpChat;
    return j::record<C>("CreateFollowUpChat", j::field("prompt", &C::prompt),
                        j::field("executor", &C::executor).with<server::records::OptionalAgentKeyText>(),
                        j::field("variant", &C::variant), j::field("image_ids", &C::image_ids),
                        j::field("draft_version", &C::draft_version));
}

}  // namespace orvanta::db::models

namespace orvanta::server::records {

using db::models::ChatRole;
using db::models::CreateFollowUpChat;
using executors::ExecutorProfileId;

/// POST /api/chats. The array form may end after base_branch.
struct CreateChatBody {
    Uuid task_id;
    ExecutorProfileId executor_profile_id;
    std::string base_branch;
    /// Three states, handed on to chat creation as they are.
    std::optional<bool> reuse_parent_worktree;
    std::optional<std::string> initial_prompt;
    /// Absent and null both start the chat; see starts_at_once().
    std::optional<bool> auto_start;

    bool starts_at_once() const { return auto_start.value_or(true); }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using B = CreateChatBody;
        return j::record<B>("CreateChatBody", j::field("task_id", &B::task_id),
                            j::field("executor_profile_id", &B::executor_profile_id),
                            j::field("base_branch", &B::base_branch),
                            j::field("reuse_parent_worktree", &B::reuse_parent_worktree).defaulted(),
                            j::field("initial_prompt", &B::initial_prompt).defaulted(),
                            j::field("auto_start", &B::auto_start).defaulted());
    }
};

/// POST /api/chats/{id}/rebase; none keeps the chat's base branch.
struct RebaseChatRequest {
    std::optional<std::string> new_base_branch;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<RebaseChatRequest>("RebaseChatRequest",
                                            j::field("new_base_branch", &RebaseChatRequest::new_base_branch));
    }
};

/// POST /api/chats/{id}/merge; none merges into the chat's base branch.
struct MergeChatRequest {
    std::optional<std::string> target_branch;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<MergeChatRequest>("MergeChatRequest",
                                           j::field("target_branch", &MergeChatRequest::target_branch));
    }
};

/// POST /api/chats/{id}/pr.
struct CreateGitHubPrRequest {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> base_branch;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CreateGitHubPrRequest;
        return j::record<R>("CreateGitHubPrRequest", j::field("title", &R::title), j::field("body", &R::body),
                            j::field("base_branch", &R::base_branch));
    }
};

/// POST /api/chats/{id}/follow-up-draft/queue; the expectations guard against a
/// draft that changed meanwhile.
struct SetQueueRequest {
    bool queued = false;
    std::optional<bool> expected_queued;
    std::optional<std::int64_t> expected_version;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = SetQueueRequest;
        return j::record<R>("SetQueueRequest", j::field("queued", &R::queued),
                            j::field("expected_queued", &R::expected_queued),
                            j::field("expected_version", &R::expected_version));
    }
};

/// POST /api/chats/{id}/replace-process. The array form needs all five elements.
struct ReplaceProcessRequest {
    Uuid process_id;
    std::string prompt;
    std::optional<std::string> variant;
    std::optional<bool> force_when_dirty;
    std::optional<bool> perform_git_reset;

    /// Reset even a worktree with uncommitted changes; false when not given.
    bool forces_when_dirty() const { return force_when_dirty.value_or(false); }
    /// Reset the worktree to its state before the replaced process; true when not given.
    bool performs_git_reset() const { return perform_git_reset.value_or(true); }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = ReplaceProcessRequest;
        return j::record<R>("ReplaceProcessRequest", j::field("process_id", &R::process_id),
                            j::field("prompt", &R::prompt), j::field("variant", &R::variant),
                            j::field("force_when_dirty", &R::force_when_dirty),
                            j::field("perform_git_reset", &R::perform_git_reset));
    }
};

/// POST /api/chats/{id}/commit. The route refuses an empty message or file list.
struct CommitRequest {
    std::string message;
    std::vector<std::string> files;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CommitRequest>("CommitRequest", j::field("message", &CommitRequest::message),
                                        j::field("files", &CommitRequest::files));
    }
};

/// PUT /api/chats/{id}/follow-up-draft: a partial update. "variant" has three
/// states: absent keeps it, null clears it, a text sets it.
struct UpdateFollowUpDraftRequest {
    std::optional<std::string> prompt;
    std::optional<std::optional<std::string>> variant;
    std::optional<std::vector<Uuid>> image_ids;
    std::optional<std::int64_t> version;

    /// The draft changes this request asks for (the version is the route's check).
    db::models::FollowUpDraftChanges changes() const {
        db::models::FollowUpDraftChanges c;
        c.prompt = prompt;
        c.variant = variant;
        c.image_ids = image_ids;
        return c;
    }

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = UpdateFollowUpDraftRequest;
        return j::record<R>("UpdateFollowUpDraftRequest", j::field("prompt", &R::prompt),
                            j::field("variant", &R::variant).with<NullIsValue<std::string>>(),
                            j::field("image_ids", &R::image_ids), j::field("version", &R::version));
    }
};

/// POST /api/chats/{id}/rollback-commit. attempt_id is compared as text with the
/// chat's lower-case hyphenated id, so it is not read as a UUID.
struct RollbackCommitRequest {
    std::string attempt_id;
    std::string sha;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<RollbackCommitRequest>("RollbackCommitRequest",
                                                j::field("attempt_id", &RollbackCommitRequest::attempt_id),
                                                j::field("sha", &RollbackCommitRequest::sha));
    }
};

/// POST /api/chats/{id}/subchats; the route accepts only the reviewer role.
struct CreateSubchatRequest {
    ChatRole chat_role = ChatRole::Reviewer;
    std::string prompt;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CreateSubchatRequest>("CreateSubchatRequest",
                                               j::field("chat_role", &CreateSubchatRequest::chat_role),
                                               j::field("prompt", &CreateSubchatRequest::prompt));
    }
};

namespace chats {

/// POST /api/chats/{id}/open-editor; read as std::optional<OpenEditorRequest> so that
/// a body of null opens the worktree root with the configured editor.
struct OpenEditorRequest {
    std::optional<std::string> editor_type;
    /// Joined to the chat's worktree path.
    std::optional<std::string> file_path;
    std::optional<std::string> custom_command;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = OpenEditorRequest;
        return j::record<R>("OpenEditorRequest", j::field("editor_type", &R::editor_type),
                            j::field("file_path", &R::file_path), j::field("custom_command", &R::custom_command));
    }
};

}  // namespace chats

namespace projects {

/// POST /api/projects/{id}/open-editor; read as std::optional<OpenEditorRequest>.
struct OpenEditorRequest {
    std::optional<std::string> editor_type;
    std::optional<std::string> custom_command;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = OpenEditorRequest;
        return j::record<R>("OpenEditorRequest", j::field("editor_type", &R::editor_type),
                            j::field("custom_command", &R::custom_command));
    }
};

}  // namespace projects

}  // namespace orvanta::server::records
