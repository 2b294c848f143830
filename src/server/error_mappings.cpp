// Every error a handler lets through becomes the ApiError case of its own type,
// with the type name in front of its text and the case's status. Errors of lower
// layers take the form of the error their service wraps them in, and the services
// whose failures are one message answer as the routes above them answer such a
// failure: "IoError: IO error: " and the message.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/chat_applied_rule.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "deployment/container_error.hpp"
#include "deployment/deployment_error.hpp"
#include "deployment/hooks.hpp"
#include "executors/error.hpp"
#include "executors/profile.hpp"
#include "executors/session_error.hpp"
#include "server/error.hpp"
#include "server/records/codecs.hpp"
#include "services/approvals/approvals.hpp"
#include "services/auth/auth_service.hpp"
#include "services/config/config.hpp"
#include "services/config/editor.hpp"
#include "services/events/event_error.hpp"
#include "services/feedback/feedback_service.hpp"
#include "services/files/file_search.hpp"
#include "services/files/file_service.hpp"
#include "services/files/filesystem.hpp"
#include "services/files/image_store.hpp"
#include "services/git.hpp"
#include "services/git/cli.hpp"
#include "services/github/github_service.hpp"
#include "services/github/http_client.hpp"
#include "services/github/pr_monitor.hpp"
#include "services/project/project_service.hpp"
#include "services/rules/rules_service.hpp"
#include "services/task/error.hpp"
#include "services/terminal/pty_manager.hpp"
#include "services/workflow/workflow_sync.hpp"
#include "services/worktree_file_manager.hpp"
#include "services/worktree_manager.hpp"
#include "utils/json/record.hpp"
#include "utils/json/rejection.hpp"
#include "utils/log_msg.hpp"
#include "utils/process.hpp"
#include "utils/rules_matcher.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::server {

namespace {

constexpr const char* kRebaseInProgressText =
    "A rebase is already in progress. Resolve conflicts or abort the rebase, then retry.";

template <class E>
bool is(const std::exception& e) {
    return dynamic_cast<const E*>(&e) != nullptr;
}

ApiError image_error(const services::files::ImageError& e) {
    using K = services::files::ImageError::Kind;
    switch (e.kind()) {
    case K::InvalidFormat:
        return {ApiError::Kind::Image, 400,
                "This file type is not supported. Please upload an image file (PNG, JPG, GIF, WebP, or BMP)."};
    case K::TooLarge:
        return {ApiError::Kind::Image, 413,
                fmt::format("This image is too large ({:.1f} MB). Maximum file size is {:.1f} MB.",
                            static_cast<double>(e.size()) / 1048576.0, static_cast<double>(e.max()) / 1048576.0)};
    case K::NotFound: return {ApiError::Kind::Image, 404, "Image not found."};
    // As the file routes answer a path that leads out of the worktree.
    case K::PathRefused: return ApiError::conflict(std::string("Invalid path: ") + e.what());
    default: return {ApiError::Kind::Image, 500, "Failed to process image. Please try again."};
    }
}

// A file read refused by the file service; a missing file names what was asked for.
ApiError file_error(const services::files::FileServiceError& e) {
    using K = services::files::FileServiceError::Kind;
    switch (e.kind()) {
    case K::Forbidden: return ApiError::forbidden(e.detail());
    case K::NotFound: return ApiError::not_found(e.detail());
    case K::Io: return ApiError::io(e.detail());
    case K::NotAFile: return ApiError::bad_request("Path is not a file");
    default: return ApiError::bad_request(e.what());
    }
}

// The readers' refusals, in the extractors' plain text: 415 without a JSON content
// type, 400/422 for a body, 400 for a query, the extractor's status for a path.
ApiError request_error(const RequestError& e) {
    namespace json = utils::json;
    using S = RequestError::Source;
    auto rejected = [](unsigned status, std::string text, std::string_view kind) {
        http::log_rejection(status, text, kind);
        return ApiError::request(status, std::move(text));
    };
    switch (e.source()) {
    case S::ContentType: return rejected(415, std::string(json::kUnsupportedMediaTypeText), "MissingJsonContentType");
    case S::Body: {
        const auto& cause = *e.decode_error();
        return rejected(static_cast<unsigned>(json::json_rejection_status(cause)), json::json_rejection_text(cause),
                        cause.is_syntax() ? "JsonSyntaxError" : "JsonDataError");
    }
    case S::Query: return rejected(400, json::query_rejection_text(*e.decode_error()), "FailedToDeserializeQueryString");
    case S::Path: {
        const auto& cause = *e.path_error();
        return rejected(static_cast<unsigned>(cause.status()), json::path_rejection_text(cause),
                        "FailedToDeserializePathParams");
    }
    }
    return ApiError::request(400, e.what());
}

// The services whose failure is one message of their own.
bool is_message_error(const std::exception& e) {
    return is<services::task::TaskServiceError>(e) || is<services::project::ProjectServiceError>(e) ||
           is<services::rules::RulesError>(e) || is<utils::rules_matcher::RuleFileError>(e) ||
           is<utils::rules_matcher::GlobError>(e) || is<services::WorktreeSharingError>(e) ||
           is<services::WorktreeFileError>(e) ||
           is<utils::workflow::WorkflowParseError>(e) || is<services::workflow::WorkflowSyncError>(e) ||
           is<services::approvals::ApprovalError>(e) || is<services::terminal::TerminalError>(e) ||
           is<services::feedback::FeedbackServiceError>(e) || is<services::github::PrMonitorError>(e) ||
           is<db::models::ChatAppliedRuleError>(e) || is<utils::log_msg::LogMsgParseError>(e) ||
           is<records::SerializeError>(e);
}

}  // namespace

std::optional<ApiError> map_service_error(const std::exception& e) {
    using K = ApiError::Kind;
    if (auto* request = dynamic_cast<const RequestError*>(&e)) return request_error(*request);
    if (is<db::models::ProjectError>(e)) return ApiError::wrapped(K::Project, "ProjectError", e.what());
    if (is<db::models::ChatError>(e)) return ApiError::wrapped(K::Chat, "ChatError", e.what());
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
        case services::GitServiceError::Kind::NothingToMerge:
            return ApiError(K::GitService, 409, g->text());
        default:
            return ApiError::wrapped(K::GitService, "GitServiceError", e.what());
        }
    }
    if (auto* cli = dynamic_cast<const services::GitCliError*>(&e)) {
        return map_service_error(services::GitServiceError::git_cli(*cli));
    }
    if (is<services::github::GitHubServiceError>(e) || is<deployment::GitHubError>(e) ||
        is<services::github::TransportError>(e)) {
        return ApiError::wrapped(K::GitHubService, "GitHubServiceError", e.what());
    }
    if (is<services::auth::AuthError>(e)) return ApiError(K::Auth, 401, e.what());
    if (is<deployment::DeploymentError>(e)) return ApiError::wrapped(K::Deployment, "DeploymentError", e.what());
    // The file-system service and its watcher fail towards the routes as the deployment's errors.
    if (is<services::files::FilesystemError>(e) || is<services::files::FilesystemWatcherError>(e)) {
        return ApiError::wrapped(K::Deployment, "DeploymentError", e.what());
    }
    if (auto* c = dynamic_cast<const deployment::ContainerError*>(&e)) {
        if (c->kind() == deployment::ContainerError::Kind::Gone) return ApiError::not_found(e.what());
        // No fault of the request or the server: it may be sent again once the server runs.
        if (c->kind() == deployment::ContainerError::Kind::Stopping) {
            return ApiError::wrapped(K::Container, "ContainerError", e.what(), 503);
        }
        return ApiError::wrapped(K::Container, "ContainerError", e.what());
    }
    if (is<executors::ExecutorError>(e)) return ApiError::wrapped(K::Executor, "ExecutorError", e.what());
    if (auto* a = dynamic_cast<const executors::ExecutorApprovalError*>(&e)) {
        return map_service_error(executors::ExecutorError::approval(*a));
    }
    if (is<executors::SessionError>(e)) {
        return map_service_error(executors::ExecutorError::follow_up_not_supported(e.what()));
    }
    if (is<utils::process::SpawnError>(e) || is<executors::KivCliError>(e) || is<executors::ProfileError>(e)) {
        return ApiError::wrapped(K::Executor, "ExecutorError", e.what());
    }
    if (is<db::DatabaseError>(e)) return ApiError::wrapped(K::Database, "DatabaseError", e.what());
    if (is<services::WorktreeError>(e)) return ApiError::wrapped(K::Worktree, "WorktreeError", e.what());
    if (is<services::config::ConfigError>(e)) return ApiError::wrapped(K::Config, "ConfigError", e.what());
    if (auto* image = dynamic_cast<const services::files::ImageError*>(&e)) return image_error(*image);
    if (auto* file = dynamic_cast<const services::files::FileServiceError*>(&e)) return file_error(*file);
    if (auto* editor = dynamic_cast<const services::config::OpenEditorError*>(&e)) {
        return ApiError::open_editor(services::config::OpenEditorErrorCodec::encode(*editor));
    }
    if (is<services::events::EventError>(e)) return ApiError::wrapped(K::Event, "EventError", e.what());
    // A path of a request that leads out of its worktree (or into its ".git") is a
    // refused request, as the file routes answer it.
    if (is<services::WorktreePathRefused>(e) || is<services::WorktreeGitDirRefused>(e)) {
        return ApiError::conflict(std::string("Invalid path: ") + e.what());
    }
    if (is_message_error(e)) return ApiError::io(e.what());
    // Plain I/O failures of the standard library (file system calls and the like).
    if (auto* io = dynamic_cast<const std::system_error*>(&e)) {
        std::string text = io->code().message();
        if (auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) text = fs_error->what();
        return ApiError::io(text);
    }
    return std::nullopt;
}

}  // namespace orvanta::server
