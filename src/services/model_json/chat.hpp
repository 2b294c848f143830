#pragma once

#include "db/models/chat.hpp"
#include "db/models/follow_up_draft.hpp"
#include "executors/profile_id.hpp"
#include "utils/json/record.hpp"

// The JSON forms of chats and follow-up drafts, declared beside the row types.
namespace orvanta::db::models {

constexpr auto json_enum(ChatRole*) {
    return utils::json::enumeration<ChatRole>("ChatRole", {{ChatRole::Main, "main"}, {ChatRole::Reviewer, "reviewer"}});
}

/// A chat's profile held as JSON: read under the identifier's rules and kept in its
/// canonical form; written canonical (a stored value that is not an identifier is
/// written as it is, so writing a chat never fails).
struct ProfileIdValueCodec {
    static utils::json::Json decode(const utils::json::Json& value);
    static utils::json::Json encode(const utils::json::Json& value);
};

/// Thirteen keys; `hidden_prompt` is never written and never read.
constexpr auto json_record(Chat*) {
    namespace j = utils::json;
    return j::record<Chat>(
        "Chat", j::field("id", &Chat::id), j::field("task_id", &Chat::task_id),
        j::field("main_chat_id", &Chat::main_chat_id), j::field("chat_role", &Chat::chat_role),
        j::field("container_ref", &Chat::container_ref), j::field("branch", &Chat::branch),
        j::field("base_branch", &Chat::base_branch),
        j::field("executor_profile_id", &Chat::executor_profile_id).with<ProfileIdValueCodec>(),
        j::field("worktree_deleted", &Chat::worktree_deleted),
        j::field("setup_completed_at", &Chat::setup_completed_at), j::field("created_at", &Chat::created_at),
        j::field("updated_at", &Chat::updated_at), j::field("initial_prompt", &Chat::initial_prompt));
}

/// Ten keys; `image_ids` is left out when none. `sent_version` follows only once a
/// sent follow-up has emptied the draft.
constexpr auto json_record(FollowUpDraft*) {
    namespace j = utils::json;
    using D = FollowUpDraft;
    return j::record<D>("FollowUpDraft", j::field("id", &D::id), j::field("chat_id", &D::chat_id),
                        j::field("prompt", &D::prompt), j::field("queued", &D::queued),
                        j::field("sending", &D::sending), j::field("variant", &D::variant),
                        j::field("image_ids", &D::image_ids).skip_if_none(), j::field("created_at", &D::created_at),
                        j::field("updated_at", &D::updated_at), j::field("version", &D::version),
                        j::field("sent_version", &D::sent_version).skip_if_none());
}

}  // namespace orvanta::db::models

namespace orvanta::services::records {

using db::models::Chat;
using db::models::ChatRole;
using db::models::FollowUpDraft;

/// The chat's profile as an identifier. Throws DecodeError when the stored value is
/// not one (the row conversion normally refuses such rows).
executors::ExecutorProfileId executor_profile_id(const Chat& chat);

}  // namespace orvanta::services::records
