// Service errors become their ApiError case: status, prefix and envelope.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

using Json = nlohmann::ordered_json;

template <class E>
std::function<void()> thrower(E e) {
    return [e] { throw e; };
}

ApiError mapped(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return to_api_error(std::current_exception());
    }
    throw std::logic_error("nothing thrown");
}

TEST(ErrorMappingTest, ServiceErrorsKeepTheirTextBehindTheirTypeName) {
    struct Case {
        std::function<void()> raise;
        unsigned status;
        std::string message;
    };
    const db::SqliteError sqlite(19, "UNIQUE constraint failed: projects.git_repo_path");
    const std::vector<Case> cases = {
        {thrower(db::models::ProjectError::project_not_found()), 500, "ProjectError: Project not found"},
        {thrower(db::models::ChatError::task_not_found()), 500, "ChatError: Task not found"},
        {thrower(db::models::ExecutionProcessError::not_found()), 404,
         "ExecutionProcessError: Execution process not found"},
        {thrower(db::models::ExecutionProcessError::database(sqlite)), 500,
         "ExecutionProcessError: UNIQUE constraint failed: projects.git_repo_path"},
        {thrower(services::GitServiceError::merge_conflicts("Merge conflicts in a.txt")), 409,
         "Merge conflicts in a.txt"},
        {thrower(services::GitServiceError::rebase_in_progress()), 409,
         "A rebase is already in progress. Resolve conflicts or abort the rebase, then retry."},
        {thrower(services::GitServiceError::branch_not_found("feature")), 500, "GitServiceError: "},
        {thrower(deployment::DeploymentError(deployment::DeploymentError::Kind::Other, "Sound file not found: x.wav")),
         500, "DeploymentError: Sound file not found: x.wav"},
        {thrower(deployment::ContainerError::other("no worktree")), 500, "ContainerError: no worktree"},
        {thrower(executors::ExecutorError::json("expected value")), 500, "ExecutorError: "},
        {thrower(db::SqliteError(sqlite)), 500, "DatabaseError: UNIQUE constraint failed: projects.git_repo_path"},
        {thrower(services::WorktreeError::invalid_path("/x")), 500, "WorktreeError: "},
        {thrower(services::config::ConfigError::validation("Executor not found")), 500,
         "ConfigError: Validation error: Executor not found"},
        {thrower(services::events::EventError::other("closed")), 500, "EventError: closed"},
        {[] {
             throw std::filesystem::filesystem_error("cannot open", std::filesystem::path("/nope"),
                                                     std::make_error_code(std::errc::no_such_file_or_directory));
         },
         500, "IoError: IO error: "},
        {thrower(ApiError::bad_request("Title is required")), 400, "Title is required"},
        {thrower(ApiError::conflict("Busy")), 409, "Busy"},
        {thrower(ApiError::not_found("Gone")), 404, "Gone"},
        {thrower(ApiError::forbidden("No")), 403, "No"},
    };
    for (const auto& c : cases) {
        const ApiError e = mapped(c.raise);
        const auto response = e.into_response();
        EXPECT_EQ(response.status, c.status) << c.message;
        const Json body = Json::parse(response.body);
        EXPECT_EQ(body["success"], false);
        EXPECT_TRUE(body["data"].is_null());
        EXPECT_TRUE(body["error_data"].is_null());
        // Texts of other layers are only checked up to their prefix.
        EXPECT_EQ(body["message"].get<std::string>().rfind(c.message, 0), 0u)
            << body["message"] << " vs " << c.message;
        ASSERT_FALSE(response.headers.empty());
        EXPECT_EQ(response.headers[0].second, "application/json");
    }
}

TEST(ErrorMappingTest, AnEditorFailureAnswersItsRecordAsErrorData) {
    const ApiError e = mapped(thrower(services::config::OpenEditorError::not_found(services::config::EditorType::VsCode)));
    const auto response = e.into_response();
    EXPECT_EQ(response.status, 500u);
    const Json body = Json::parse(response.body);
    EXPECT_TRUE(body["message"].is_null());
    const Json& data = body["error_data"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"editor_type", "error_type", "message", "install_url", "help_text"}));
    EXPECT_EQ(data["error_type"], "NOT_FOUND");
}

}  // namespace
}  // namespace orvanta::server
