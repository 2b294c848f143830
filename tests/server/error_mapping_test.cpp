// Errors of every layer become their ApiError case: status, prefix and envelope.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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
#include "utils/json/path.hpp"
#include "utils/log_msg.hpp"
#include "utils/process.hpp"
#include "utils/rules_matcher.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::server {
namespace {

using Json = nlohmann::ordered_json;

// The error is held by value under its exact type and the lambda throws a copy of it, so the
// mapping sees the concrete type and not a base. std::function copies its target, so E must be
// copyable.
template <class E>
std::function<void()> thrower(E e) {
    return [e] { throw e; };
}

// Runs f and hands whatever it throws to to_api_error, be it a service error, a reader's refusal
// or a plain std exception. The conversion happens inside the handler because
// std::current_exception returns a null pointer once no exception is being handled.
ApiError mapped(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return to_api_error(std::current_exception());
    }
    // Reached when f returned normally. The throw stands outside the try block, so it is not
    // mapped to an answer of its own: it fails the test instead of passing for a 500.
    throw std::logic_error("nothing thrown");
}

// Each row throws one error, maps it and checks status, envelope and the start of the message.
// Merge conflicts, a running rebase and errors that are already an ApiError keep their bare text,
// the other rows carry a type name in front. The status follows the case and not the type:
// ExecutionProcessError answers 404 for not_found but 500 for a database failure.
TEST(ErrorMappingTest, ServiceErrorsKeepTheirTextBehindTheirTypeName) {
    struct Case {
        std::function<void()> raise;
        unsigned status;
        std::string message;
    };
    // One database error serves two rows. Wrapped by ExecutionProcessError::database it answers
    // with the prefix "ExecutionProcessError: ", thrown bare it answers with "DatabaseError: ",
    // and the text after the prefix is the same. The outermost type names the message.
    const db::SqliteError sqlite(19, "UNIQUE constraint failed: projects.git_repo_path");
    // A thing that is not found has no common status: a project or a chat's task answers 500, an
    // execution process 404. A message that is just a type name with ": ", as for
    // branch_not_found, leaves the text behind it open.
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
        {thrower(deployment::ContainerError::stopping("The server is stopping: no run starts now")), 503,
         "ContainerError: The server is stopping: no run starts now"},
        {thrower(executors::ExecutorError::json("expected value")), 500, "ExecutorError: "},
        {thrower(db::SqliteError(sqlite)), 500, "DatabaseError: UNIQUE constraint failed: projects.git_repo_path"},
        {thrower(services::WorktreeError::invalid_path("/x")), 500, "WorktreeError: "},
        {thrower(services::config::ConfigError::validation("Executor not found")), 500,
         "ConfigError: Validation error: Executor not found"},
        {thrower(services::events::EventError::other("closed")), 500, "EventError: closed"},
        {[] {
             // The error is built by hand and no file is opened. The wording of what() belongs to
             // the standard library, so the expected message stops at "IoError: IO error: ".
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
        // A failed EXPECT lets the remaining rows run. An exception out of mapped() ends the whole
        // test.
        const ApiError e = mapped(c.raise);
        const auto response = e.into_response();
        EXPECT_EQ(response.status, c.status) << c.message;
        // The body is const, so operator[] cannot add a missing key as null. The keys data and
        // error_data have to be in the envelope for the null checks below to mean anything, so a
        // failed request must still send both.
        const Json body = Json::parse(response.body);
        EXPECT_EQ(body["success"], false);
        EXPECT_TRUE(body["data"].is_null());
        EXPECT_TRUE(body["error_data"].is_null());
        // Texts of other layers are only checked up to their prefix.
        EXPECT_EQ(body["message"].get<std::string>().rfind(c.message, 0), 0u)
            << body["message"] << " vs " << c.message;
        // Ends the test when the answer has no header, since the next line reads the first one.
        ASSERT_FALSE(response.headers.empty());
        EXPECT_EQ(response.headers[0].second, "application/json");
    }
}

// An editor failure is answered the other way round from the rows above: message is null and the
// details travel as a record in error_data, where a client can read them field by field. The
// status is still 500.
TEST(ErrorMappingTest, AnEditorFailureAnswersItsRecordAsErrorData) {
    const ApiError e = mapped(thrower(services::config::OpenEditorError::not_found(services::config::EditorType::VsCode)));
    const auto response = e.into_response();
    EXPECT_EQ(response.status, 500u);
    const Json body = Json::parse(response.body);
    EXPECT_TRUE(body["message"].is_null());
    const Json& data = body["error_data"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    // An ordered_json keeps its keys in the order they were written, so this fixes the order of
    // the fields as well as their names. A field that is added, dropped, renamed or moved fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"editor_type", "error_type", "message", "install_url", "help_text"}));
    EXPECT_EQ(data["error_type"], "NOT_FOUND");
}

// Goes on with errors that have a case of their own and with those that are answered under another
// type's name, such as SpawnError as "ExecutorError: " or a terminal failure as "IoError: IO
// error: ". Messages are compared whole here unless they end in ": ", which is stricter than the
// prefix check of the first table.
TEST(ErrorMappingTest, EveryOtherErrorTypeAnswersAsTheErrorThatOwnsIt) {
    struct Case {
        std::function<void()> raise;
        unsigned status;
        std::string message;  // the whole message, or its prefix where it ends in ": "
    };
    using services::files::FileServiceError;
    using services::files::ImageError;
    // The size row shows the unit: 25,165,824 bytes over 1,048,576 is 24.0 MB, and 20,971,520 is
    // 20.0 MB. Some answers leave out the detail the error was made with: "text/plain", "disk
    // full" and the "a" of NotAFile do not appear, while NotFound answers "a.txt" itself. Paths
    // that lead out of a worktree and a refused .git share 409 and the prefix "Invalid path: ".
    const std::vector<Case> cases = {
        // The remaining cases of their own.
        {thrower(services::github::GitHubServiceError::repository("no such repository")), 500,
         "GitHubServiceError: "},
        {thrower(deployment::GitHubError(deployment::GitHubError::Kind::Other, "refused")), 500,
         "GitHubServiceError: refused"},
        {thrower(services::github::TransportError("connection refused")), 500,
         "GitHubServiceError: connection refused"},
        {thrower(services::auth::AuthError::not_started()), 401, "Device flow not started"},
        {thrower(ImageError(ImageError::Kind::InvalidFormat, "text/plain")), 400,
         "This file type is not supported. Please upload an image file (PNG, JPG, GIF, WebP, or BMP)."},
        {thrower(ImageError(ImageError::Kind::TooLarge, {}, 25'165'824, 20'971'520)), 413,
         "This image is too large (24.0 MB). Maximum file size is 20.0 MB."},
        {thrower(ImageError(ImageError::Kind::NotFound, {})), 404, "Image not found."},
        {thrower(ImageError(ImageError::Kind::Io, "disk full")), 500, "Failed to process image. Please try again."},
        {thrower(ImageError(ImageError::Kind::PathRefused, ".orvanta-images leads out of the worktree")), 409,
         "Invalid path: .orvanta-images leads out of the worktree"},
        {thrower(FileServiceError(FileServiceError::Kind::Forbidden, "Path is outside the allowed folders")), 403,
         "Path is outside the allowed folders"},
        {thrower(FileServiceError(FileServiceError::Kind::NotFound, "a.txt")), 404, "a.txt"},
        {thrower(FileServiceError(FileServiceError::Kind::NotAFile, "a")), 400, "Path is not a file"},
        {thrower(FileServiceError(FileServiceError::Kind::Io, "Permission denied")), 500,
         "IoError: IO error: Permission denied"},
        {thrower(db::RowNotFound()), 500, "DatabaseError: "},
        {thrower(db::PoolTimedOut()), 500, "DatabaseError: "},
        // Lower layers' errors, in the form their service wraps them in.
        {thrower(services::GitCliError::command_failed("fatal: bad revision")), 500, "GitServiceError: "},
        {thrower(executors::ExecutorApprovalError::service_unavailable()), 500,
         "ExecutorError: executor approval service unavailable"},
        {thrower(executors::SessionError::not_found("abc")), 500, "ExecutorError: Follow-up is not supported: "},
        {thrower(utils::process::SpawnError("No such file or directory")), 500,
         "ExecutorError: No such file or directory"},
        {thrower(executors::KivCliError(executors::KivCliError::Kind::CommandFailed, "exit 2")), 500,
         "ExecutorError: "},
        {thrower(executors::ProfileError::validation("bad variant")), 500, "ExecutorError: "},
        {thrower(services::files::FilesystemError(services::files::FilesystemError::Kind::DirectoryDoesNotExist,
                                                  "Directory does not exist")),
         500, "DeploymentError: "},
        {thrower(services::files::FilesystemWatcherError("inotify limit")), 500, "DeploymentError: inotify limit"},
        // Services whose failure is one message.
        {thrower(services::task::TaskServiceError("plan.md not found")), 500, "IoError: IO error: plan.md not found"},
        {thrower(services::project::ProjectServiceError(services::project::ProjectServiceError::Kind::PathNotFound,
                                                        "The specified path does not exist")),
         500, "IoError: IO error: The specified path does not exist"},
        {thrower(services::rules::RulesError("Project not found")), 500, "IoError: IO error: Project not found"},
        {thrower(utils::rules_matcher::GlobError("bad pattern")), 500, "IoError: IO error: bad pattern"},
        {thrower(utils::rules_matcher::RuleFileError("r.md", std::make_error_code(std::errc::permission_denied),
                                                     "Permission denied")),
         500, "IoError: IO error: "},
        {thrower(services::WorktreeSharingError::no_branch()), 500, "IoError: IO error: "},
        {thrower(services::WorktreeFileError("Path escapes the worktree")), 500,
         "IoError: IO error: Path escapes the worktree"},
        // A path that leads out of its worktree is a refused request, as the file routes answer it.
        {thrower(services::WorktreePathRefused("Path traversal chat detected")), 409,
         "Invalid path: Path traversal chat detected"},
        {thrower(services::WorktreeGitDirRefused(".git")), 409,
         "Invalid path: The repository's .git cannot be changed: .git"},
        {thrower(utils::workflow::WorkflowParseError::missing_workflow_name()), 500, "IoError: IO error: "},
        {thrower(services::workflow::WorkflowSyncError::database("locked")), 500,
         "IoError: IO error: Database error: locked"},
        {thrower(services::approvals::ApprovalError::not_found()), 500,
         "IoError: IO error: approval request not found"},
        {thrower(services::terminal::TerminalError("Terminal not found")), 500, "IoError: IO error: Terminal not found"},
        {thrower(services::feedback::FeedbackServiceError("webhook refused")), 500,
         "IoError: IO error: webhook refused"},
        {thrower(services::github::PrMonitorError::no_token()), 500, "IoError: IO error: No GitHub token configured"},
        {thrower(db::models::ChatAppliedRuleError::database(db::RowNotFound())), 500, "IoError: IO error: "},
        {thrower(utils::log_msg::LogMsgParseError("unknown kind")), 500, "IoError: IO error: unknown kind"},
        {thrower(records::SerializeError("time before 1970")), 500, "IoError: IO error: time before 1970"},
    };
    for (const auto& c : cases) {
        // Names the row in each failure below, and also when a failed check itself says nothing
        // about which error was thrown.
        SCOPED_TRACE(c.message);
        const auto response = mapped(c.raise).into_response();
        EXPECT_EQ(response.status, c.status);
        const Json body = Json::parse(response.body);
        EXPECT_EQ(body["success"], false);
        // Reading a null as a string throws, so an error that answers through error_data with a
        // null message, as the editor failure does, would fail here and not pass as an empty text.
        const std::string message = body["message"].get<std::string>();
        // "GitServiceError: " ends in a colon and a space, so any text may follow it. "Device flow
        // not started" does not, so a single character more or less fails the row.
        if (c.message.ends_with(": ")) {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

// The fallback for an exception that belongs to no service: the text of what() goes out as the
// message, with no type name in front of it.
TEST(ErrorMappingTest, AnErrorOfNoLayerAnswers500WithItsText) {
    const auto response = mapped([] { throw std::runtime_error("something else"); }).into_response();
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(Json::parse(response.body)["message"], "something else");
}

// What the readers are asked to read: one required text and one number.
struct Counted {
    std::string name;
    std::uint64_t count = 0;

    // Ties the JSON keys to the members. The body and query readers both work from this
    // description, and its key names come back in their refusals, as in "missing field `name`" and
    // "count: ".
    static constexpr auto json_record() {
        return utils::json::record<Counted>("Counted", utils::json::field("name", &Counted::name),
                                            utils::json::field("count", &Counted::count));
    }
};

// Builds a request by hand, with no listener or router, so the path parameters have to be given as
// a matched route would supply them. An empty content type leaves the header out altogether, which
// is how the row without a content type is made.
http::Request request_with(std::string content_type, std::string body, std::string query,
                           std::vector<std::pair<std::string, std::string>> params) {
    http::Request request;
    request.method = "POST";
    request.path = "/api/counted";
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
    request.body = std::move(body);
    request.query = std::move(query);
    request.params = std::move(params);
    return request;
}

// The readers' refusals are plain text and not the JSON envelope of the other errors, so body and
// header are checked directly. Each row names a reader, gives it a request it must refuse and
// states the answer.
TEST(ErrorMappingTest, ReadersRefusalsAreAnsweredByTheMappingInPlainText) {
    enum class Reader { Body, Query, Path, PathPair };
    struct Case {
        const char* what;
        Reader reader;
        http::Request request;
        unsigned status;
        std::string body;  // a text ending in "…" is a prefix
    };
    // The rows also show the order of the checks. "{}" lacks `name`, yet text/plain gives 415, so
    // the content type is looked at before the body. Text that is no JSON gives 400, JSON of the
    // wrong shape 422, but the same missing field in a query gives 400. In the last row "x" is no
    // UUID either, yet the answer is about the count, 1 instead of 2, with status 500.
    const std::vector<Case> cases = {
        {"no content type", Reader::Body, request_with("", R"({"name":"a","count":1})", "", {}), 415,
         "Expected request with `Content-Type: application/json`"},
        {"a content type that is not JSON", Reader::Body, request_with("text/plain", "{}", "", {}), 415,
         "Expected request with `Content-Type: application/json`"},
        {"a body that is no JSON", Reader::Body, request_with("application/json", "{", "", {}), 400,
         "Failed to parse the request body as JSON: …"},
        {"a body without a required field", Reader::Body, request_with("application/json", R"({"count":1})", "", {}),
         422, "Failed to deserialize the JSON body into the target type: missing field `name`…"},
        {"a field of the wrong type", Reader::Body,
         request_with("application/json", R"({"name":"a","count":"x"})", "", {}), 422,
         "Failed to deserialize the JSON body into the target type: count: …"},
        {"a query without a required key", Reader::Query, request_with("", "", "count=1", {}), 400,
         "Failed to deserialize query string: missing field `name`…"},
        {"a query number that is no number", Reader::Query, request_with("", "", "name=a&count=x", {}), 400,
         "Failed to deserialize query string: …"},
        {"a path id that is no UUID", Reader::Path, request_with("", "", "", {{"id", "not-a-uuid"}}), 400,
         "Invalid URL: Cannot parse `id` with value `not-a-uuid`: UUID parsing failed: …"},
        {"a path segment that is no UTF-8", Reader::Path, request_with("", "", "", {{"id", "%FF"}}), 400,
         "Invalid URL: Invalid UTF-8 in `id`"},
        {"a pattern with too few parameters", Reader::PathPair, request_with("", "", "", {{"id", "x"}}), 500,
         "Wrong number of path arguments for `Path`. Expected 2 but got 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda refers to the row by reference, which holds because mapped() runs it at once.
        // The readers' results are dropped since just the throw counts: a reader that accepts its
        // request ends in mapped()'s logic_error.
        const auto response = mapped([&] {
                                  switch (c.reader) {
                                  case Reader::Body: (void)read_json_body<Counted>(c.request); break;
                                  case Reader::Query: (void)read_query<Counted>(c.request); break;
                                  case Reader::Path: (void)read_path<utils::Uuid>(c.request); break;
                                  case Reader::PathPair:
                                      (void)read_path<std::tuple<utils::Uuid, std::string>>(c.request);
                                      break;
                                  }
                              }).into_response();
        EXPECT_EQ(response.status, c.status);
        // The content type must be the sole header, and the size check also guards the two reads
        // of headers[0] that follow.
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].first, "Content-Type");
        EXPECT_EQ(response.headers[0].second, "text/plain; charset=utf-8");
        // The mark takes more than one byte in UTF-8. Cutting off its size() removes it whole,
        // where dropping a single char would leave part of it in the prefix.
        const std::string ellipsis = "…";
        if (c.body.ends_with(ellipsis)) {
            // "Failed to deserialize query string: …" becomes "Failed to deserialize query string:
            // ", and whatever the parser adds behind that is accepted.
            const std::string prefix = c.body.substr(0, c.body.size() - ellipsis.size());
            EXPECT_EQ(response.body.rfind(prefix, 0), 0u) << response.body;
        } else {
            EXPECT_EQ(response.body, c.body);
        }
    }
}

// Body and query hold different values, so a reader that looked in the wrong place would show:
// count is 2 in the body and 3 in the query, name is "a" in the body and "b" in the query. The
// content type carries a charset parameter and is still taken as JSON.
TEST(ErrorMappingTest, ReadersGiveTheRecordWhenItReads) {
    const auto request = request_with("application/json; charset=utf-8", R"({"name":"a","count":2})", "name=b&count=3",
                                      {{"id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}});
    EXPECT_EQ(read_json_body<Counted>(request).count, 2u);
    EXPECT_EQ(read_query<Counted>(request).name, "b");
    // Printing the parsed id must give back the very text of the path parameter.
    EXPECT_EQ(read_path<utils::Uuid>(request).to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

}  // namespace
}  // namespace orvanta::server
