#pragma once

#include <stdexcept>
#include <string>

namespace orvanta::services::task {

/// The failure of the task, task prompt, workflow task and chat services: one
/// message text ("Task {id} not found", "plan.md not found", ...). Errors of the
/// operations they call (database, chat, container, git) pass through as they are.
class TaskServiceError : public std::runtime_error {
public:
    explicit TaskServiceError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace orvanta::services::task
