#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/pool.hpp"

namespace orvanta::db::models {

/// Everything a chat's next turn is decided from, read in one transaction of one
/// connection: the rows agree with each other as they stood at one moment.
struct ChatTurnReading {
    /// None when the chat is gone; then nothing else is read.
    std::optional<Chat> chat;
    /// None when the chat's task is gone; then nothing else is read.
    std::optional<Task> task;
    /// None only when the project went missing under its task.
    std::optional<Project> project;
    std::optional<FollowUpDraft> draft;
    /// The agent session the turn resumes (`find_latest_session_id_by_chat`).
    std::optional<std::string> session_id;
    /// The chat's newest kept coding-agent process, whose action names the agent.
    std::optional<ExecutionProcess> latest_agent_run;
    /// The rule files the chat already received.
    std::vector<std::string> applied_rule_paths;

    static boost::asio::awaitable<ChatTurnReading> read(DbPool& pool, Uuid chat_id);
};

}  // namespace orvanta::db::models
