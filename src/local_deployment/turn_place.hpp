#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/chat.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/profile_id.hpp"
#include "utils/uuid.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

/// What asks for a chat's next turn. The starts differ only where this is tested.
enum class TurnSource {
    /// A message the user posts: it may begin the chat's first session and choose
    /// its agent, and the chat's hidden prompt and rules go with it.
    Message,
    /// A queued draft that the draft routes send: it resumes a session, with the rules.
    QueuedDraft,
    /// A queued draft sent when the agent's run ends: it resumes a session as it is,
    /// without rules, and images that cannot be linked or copied do not hold it back.
    AfterRun,
};

/// What one turn sends.
struct TurnRequest {
    TurnRequest() = default;
    TurnSource source = TurnSource::Message;
    std::string prompt;
    std::optional<std::string> variant;
    std::optional<std::vector<Uuid>> image_ids;
    /// The agent asked for; honoured only when the chat has no session yet.
    std::optional<executors::BaseCodingAgent> executor;
    /// A message: the draft version its text was made from, the only one it empties.
    std::optional<std::int64_t> draft_version;
};

/// Where a run starts, read once by the door and handed down: the chat as it stands,
/// its task and the task's project (none only when it went missing after a run).
struct TurnPlace {
    db::models::Chat chat;
    db::models::Task task;
    std::optional<db::models::Project> project;
};

}  // namespace orvanta::local_deployment
