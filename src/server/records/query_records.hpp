#pragma once

// The query-string records of the API, read with utils::json::from_query<T>. Keys are
// matched exactly; unknown keys are ignored, a repeated one is refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "executors/profile_id.hpp"
#include "utils/json/query.hpp"
#include "utils/json/record.hpp"
#include "utils/uuid.hpp"

namespace orvanta::server::records {

using executors::BaseCodingAgent;
using utils::Uuid;

/// How the project file search walks the folder.
enum class SearchMode { Taskform, Settings };

constexpr auto json_enum(SearchMode*) {
    return utils::json::enumeration<SearchMode>("SearchMode",
                                                {{SearchMode::Taskform, "taskform"}, {SearchMode::Settings, "settings"}});
}

/// What a file diff compares against.
enum class DiffMode { Uncommitted, Branch, Commit };

constexpr auto json_enum(DiffMode*) {
    return utils::json::enumeration<DiffMode>(
        "DiffMode", {{DiffMode::Uncommitted, "uncommitted"}, {DiffMode::Branch, "branch"}, {DiffMode::Commit, "commit"}});
}

/// GET and POST /api/mcp-config.
struct McpServerQuery {
    BaseCodingAgent executor = BaseCodingAgent::ClaudeCode;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<McpServerQuery>("McpServerQuery", j::field("executor", &McpServerQuery::executor));
    }
};

/// The agent-setup routes.
struct CliQuery {
    BaseCodingAgent cli = BaseCodingAgent::ClaudeCode;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CliQuery>("CliQuery", j::field("cli", &CliQuery::cli));
    }
};

/// GET /api/terminals/list.
struct ListTerminalsQuery {
    Uuid task_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ListTerminalsQuery>("ListTerminalsQuery", j::field("task_id", &ListTerminalsQuery::task_id));
    }
};

/// GET /api/tasks, /api/tasks/archived and /api/tasks/stream/ws.
struct TaskListQuery {
    Uuid project_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<TaskListQuery>("TaskListQuery", j::field("project_id", &TaskListQuery::project_id));
    }
};

/// GET /api/tasks/{task_id}/files.
struct TaskFilesQuery {
    std::optional<std::string> dir;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<TaskFilesQuery>("TaskFilesQuery", j::field("dir", &TaskFilesQuery::dir));
    }
};

/// GET /api/tasks/{task_id}/files/{*path}: true serves the file as an attachment.
struct TaskFileQuery {
    bool download = false;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<TaskFileQuery>("TaskFileQuery", j::field("download", &TaskFileQuery::download).defaulted());
    }
};

/// GET /api/projects/validate-folder.
struct ValidateFolderQuery {
    std::string path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ValidateFolderQuery>("ValidateFolderQuery", j::field("path", &ValidateFolderQuery::path));
    }
};

/// GET /api/projects/suggest-path; the only query record with camelCase keys.
struct SuggestPathQuery {
    std::string base_name;
    std::optional<std::string> parent_dir;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<SuggestPathQuery>("SuggestPathQuery", j::field("baseName", &SuggestPathQuery::base_name),
                                           j::field("parentDir", &SuggestPathQuery::parent_dir));
    }
};

/// GET /api/projects/{id}/search. The route trims `q` and refuses what is left empty.
struct FileSearchQuery {
    std::string q;
    SearchMode mode = SearchMode::Taskform;
    /// Search that chat's worktree instead of the project's repository.
    std::optional<Uuid> chat_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<FileSearchQuery>("FileSearchQuery", j::field("q", &FileSearchQuery::q),
                                          j::field("mode", &FileSearchQuery::mode).defaulted(),
                                          j::field("chat_id", &FileSearchQuery::chat_id));
    }
};

/// GET /api/projects/{id}/commits.
struct ProjectCommitsQuery {
    std::string branch;
    std::optional<std::string> base_branch;
    std::optional<std::string> sha;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using Q = ProjectCommitsQuery;
        return j::record<Q>("ProjectCommitsQuery", j::field("branch", &Q::branch),
                            j::field("base_branch", &Q::base_branch), j::field("sha", &Q::sha));
    }
};

/// GET /api/chats.
struct ChatListQuery {
    std::optional<Uuid> task_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ChatListQuery>("ChatListQuery", j::field("task_id", &ChatListQuery::task_id));
    }
};

/// POST /api/chats/{id}/delete-file.
struct DeleteFileQuery {
    std::string file_path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<DeleteFileQuery>("DeleteFileQuery", j::field("file_path", &DeleteFileQuery::file_path));
    }
};

/// GET /api/chats/{id}/commit-diff.
struct CommitDiffQuery {
    std::string sha;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CommitDiffQuery>("CommitDiffQuery", j::field("sha", &CommitDiffQuery::sha));
    }
};

/// The query of GET /api/chats/{id}/commit-info and /commit-compare: every pair kept,
/// a repeated key keeping its last value; nothing is refused.
using CommitQueryMap = std::map<std::string, std::string>;

/// Splits a query string (without "?") into a CommitQueryMap.
CommitQueryMap parse_query_map(std::string_view query);

/// GET /api/chats/{id}/file-diff. The route refuses mode "commit" without sha.
struct FileDiffQuery {
    std::string path;
    std::optional<std::string> sha;
    DiffMode mode = DiffMode::Uncommitted;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<FileDiffQuery>("FileDiffQuery", j::field("path", &FileDiffQuery::path),
                                        j::field("sha", &FileDiffQuery::sha),
                                        j::field("mode", &FileDiffQuery::mode).defaulted());
    }
};

/// GET /api/execution-processes and /api/execution-processes/stream.
struct ExecutionProcessListQuery {
    Uuid chat_id;
    bool show_soft_deleted = false;
    bool with_subchats = false;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using Q = ExecutionProcessListQuery;
        return j::record<Q>("ExecutionProcessListQuery", j::field("chat_id", &Q::chat_id),
                            j::field("show_soft_deleted", &Q::show_soft_deleted).defaulted(),
                            j::field("with_subchats", &Q::with_subchats).defaulted());
    }
};

/// GET /api/templates. Both keys keep their three states; the route gives the
/// combinations their meaning (and refuses global=true with a project).
struct TemplateListQuery {
    std::optional<bool> global;
    std::optional<Uuid> project_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<TemplateListQuery>("TemplateListQuery", j::field("global", &TemplateListQuery::global),
                                            j::field("project_id", &TemplateListQuery::project_id));
    }
};

/// GET /api/containers/info: a worktree path to look up.
struct ContainerInfoQuery {
    std::string ref;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ContainerInfoQuery>("ContainerInfoQuery", j::field("ref", &ContainerInfoQuery::ref));
    }
};

/// GET /api/workflows. project_id is text here; the route checks that it is a UUID.
struct WorkflowListQuery {
    std::optional<std::string> project_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<WorkflowListQuery>("WorkflowListQuery", j::field("project_id", &WorkflowListQuery::project_id));
    }
};

/// POST /api/workflows/sync; without project_id every global folder is synchronised.
struct WorkflowSyncQuery {
    std::optional<std::string> project_id;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<WorkflowSyncQuery>("WorkflowSyncQuery", j::field("project_id", &WorkflowSyncQuery::project_id));
    }
};

/// GET /api/github/repositories.
struct RepositoryListQuery {
    std::uint8_t page = 1;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<RepositoryListQuery>("RepositoryListQuery",
                                              j::field("page", &RepositoryListQuery::page).defaulted());
    }
};

/// GET /api/spotlight. A missing or blank query means no filter.
struct SpotlightQuery {
    std::optional<std::string> query;
    std::uint64_t limit = 50;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<SpotlightQuery>("SpotlightQuery", j::field("query", &SpotlightQuery::query),
                                         j::field("limit", &SpotlightQuery::limit).defaulted());
    }
};

/// GET /api/filesystem/directory and /api/filesystem/git-repos.
struct DirectoryQuery {
    std::optional<std::string> path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<DirectoryQuery>("DirectoryQuery", j::field("path", &DirectoryQuery::path));
    }
};

/// GET /api/filesystem/serve.
struct ServeFileQuery {
    std::string path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ServeFileQuery>("ServeFileQuery", j::field("path", &ServeFileQuery::path));
    }
};

}  // namespace orvanta::server::records
