// Every service error that a handler lets through becomes the ApiError case of
// its own type, with the type name in front of its text and the case's status.

#include <filesystem>
#include <system_error>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "deployment/container_error.hpp"
#include "deployment/deployment_error.hpp"
#include "executors/error.hpp"
#include "server/error.hpp"
#include "services/config/config.hpp"
#include "services/config/editor.hpp"
#include "services/events/event_error.hpp"
#include "services/git.hpp"
#include "services/worktree_manager.hpp"
#include "utils/json/record.hpp"

namespace orvanta::server {

namespace {
constexpr const char* kRebaseInProgressText =
    "A rebase is already in progress. Resolve conflicts or abort the rebase, then retry.";
}

std::optional<ApiError> map_service_error(const std::exception& e) {
    using K = ApiError::Kind;
    if (dynamic_cast<const db::models::ProjectError*>(&e)) return ApiError::wrapped(K::Project, "ProjectError", e.what());
    if (dynamic_cast<const db::models::ChatError*>(&e)) return ApiError::wrapped(K::Chat, "ChatError", e.what());
    if (auto* p = dynamic_cast<const db::models::ExecutionProcessError*>(&e)) {
        const bool missing = p->kind() == db::models::ExecutionProcessError::Kind::ExecutionProcessNotFound;
        return ApiError::wrapped(K::ExecutionProcess, "ExecutionProcessError", e.what(), missing ? 404 : 500);
    }
    if (auto* g = dynamic_cast<const services::GitServiceError*>(&e)) {
        switch (g->kind()) {
        case services::GitServiceError::Kind::MergeConflicts:
            return ApiError(K::GitService, 409, g->text());
        case services::GitServiceError::Kind::RebaseInProgress:
            return ApiError(K::GitService, 409, kRebaseInProgressText);
        default:
            return ApiError::wrapped(K::GitService, "GitServiceError", e.what());
        }
    }
    if (dynamic_cast<const deployment::DeploymentError*>(&e)) {
        return ApiError::wrapped(K::Deployment, "DeploymentError", e.what());
    }
    if (dynamic_cast<const deployment::ContainerError*>(&e)) {
        return ApiError::wrapped(K::Container, "ContainerError", e.what());
    }
    if (dynamic_cast<const executors::ExecutorError*>(&e)) {
        return ApiError::wrapped(K::Executor, "ExecutorError", e.what());
    }
    if (dynamic_cast<const db::DatabaseError*>(&e)) return ApiError::wrapped(K::Database, "DatabaseError", e.what());
    if (dynamic_cast<const services::WorktreeError*>(&e)) {
        return ApiError::wrapped(K::Worktree, "WorktreeError", e.what());
    }
    if (dynamic_cast<const services::config::ConfigError*>(&e)) {
        return ApiError::wrapped(K::Config, "ConfigError", e.what());
    }
    if (auto* editor = dynamic_cast<const services::config::OpenEditorError*>(&e)) {
        return ApiError::open_editor(services::config::OpenEditorErrorCodec::encode(*editor));
    }
    if (dynamic_cast<const services::events::EventError*>(&e)) {
        return ApiError::wrapped(K::Event, "EventError", e.what());
    }
    // Plain I/O failures of the standard library (file system calls and the like).
    if (auto* io = dynamic_cast<const std::system_error*>(&e)) {
        std::string text = io->code().message();
        if (auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) text = fs_error->what();
        return ApiError::io(text);
    }
    return std::nullopt;
}

}  // namespace orvanta::server
