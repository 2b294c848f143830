#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/chat.hpp"
#include "executors/profile_id.hpp"
#include "services/config/config.hpp"
#include "services/task/container_access.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::task {

/// Main chats created on request.
class ChatService {
public:
    ChatService(db::DatabaseService db, std::shared_ptr<config::SharedConfig> config,
                std::shared_ptr<ContainerAccess> container);

    /// Inserts a main chat of the task; with `reuse_parent_worktree` it shares the
    /// newest live worktree of the task; its hidden prompt is rendered when the
    /// task has a worktree with a plan (a failed rendering leaves none); with
    /// `auto_start` its first execution is started. The chat as inserted, with the
    /// shared worktree and the hidden prompt. Throws the chat error ("Task not
    /// found", ...), WorktreeSharingError or the container's error.
    boost::asio::awaitable<db::models::Chat> create_chat(utils::Uuid task_id, executors::ExecutorProfileId profile,
                                                         std::string base_branch,
                                                         std::optional<std::string> initial_prompt,
                                                         bool reuse_parent_worktree, bool auto_start);

private:
    db::DatabaseService db_;
    std::shared_ptr<config::SharedConfig> config_;
    std::shared_ptr<ContainerAccess> container_;
};

}  // namespace orvanta::services::task
