#pragma once

// The bodies and answers of the project, task-template and file routes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/models/chat.hpp"
#include "db/models/project.hpp"
#include "db/models/spotlight.hpp"
#include "db/models/task_template.hpp"
#include "server/records/codecs.hpp"
#include "services/model_json/task.hpp"

namespace orvanta::db::models {

/// Ten keys; the two rule lists may be missing from the end of the array form (the
/// route then stores their defaults), so eight or nine elements are accepted too.
constexpr auto json_record(CreateProject*) {
    namespace j = utils::json;
    using P = CreateProject;
    return j::record<P>("CreateProject", j::field("name", &P::name), j::field("icon", &P::icon),
                        j::field("git_repo_path", &P::git_repo_path),
                        j::field("use_existing_repo", &P::use_existing_repo),
                        j::field("setup_script", &P::setup_script), j::field("dev_script", &P::dev_script),
                        j::field("cleanup_script", &P::cleanup_script), j::field("copy_files", &P::copy_files),
                        j::field("rule_folders", &P::rule_folders).defaulted(),
                        j::field("always_included_rules", &P::always_included_rules).defaulted());
}

/// Ten optional keys; the array form needs all ten.
constexpr auto json_record(UpdateProject*) {
    namespace j = utils::json;
    using P = UpdateProject;
    return j::record<P>("UpdateProject", j::field("name", &P::name), j::field("icon", &P::icon),
                        j::field("git_repo_path", &P::git_repo_path), j::field("setup_script", &P::setup_script),
                        j::field("dev_script", &P::dev_script), j::field("cleanup_script", &P::cleanup_script),
                        j::field("copy_files", &P::copy_files), j::field("rule_folders", &P::rule_folders),
                        j::field("always_included_rules", &P::always_included_rules),
                        j::field("workflows_folder", &P::workflows_folder));
}

/// A null project_id makes a global template.
constexpr auto json_record(CreateTaskTemplate*) {
    namespace j = utils::json;
    using T = CreateTaskTemplate;
    return j::record<T>("CreateTaskTemplate", j::field("project_id", &T::project_id), j::field("title", &T::title),
                        j::field("description", &T::description), j::field("template_name", &T::template_name));
}

/// A template as the template routes answer it.
constexpr auto json_record(TaskTemplate*) {
    namespace j = utils::json;
    using T = TaskTemplate;
    return j::record<T>("TaskTemplate", j::field("id", &T::id), j::field("project_id", &T::project_id),
                        j::field("title", &T::title), j::field("description", &T::description),
                        j::field("template_name", &T::template_name), j::field("created_at", &T::created_at),
                        j::field("updated_at", &T::updated_at));
}

/// GET /api/containers/info.
constexpr auto json_record(ContainerInfo*) {
    namespace j = utils::json;
    using C = ContainerInfo;
    return j::record<C>("ContainerInfo", j::field("chat_id", &C::chat_id), j::field("task_id", &C::task_id),
                        j::field("project_id", &C::project_id));
}

/// Every key always written, an unset value as null. Writing throws
/// server::records::SerializeError for a repository path that is not UTF-8.
constexpr auto json_record(Project*) {
    namespace j = utils::json;
    using P = Project;
    return j::record<P>("Project", j::field("id", &P::id), j::field("name", &P::name), j::field("icon", &P::icon),
                        j::field("git_repo_path", &P::git_repo_path).with<server::records::PathTextCodec>(),
                        j::field("setup_script", &P::setup_script), j::field("dev_script", &P::dev_script),
                        j::field("cleanup_script", &P::cleanup_script), j::field("copy_files", &P::copy_files),
                        j::field("rule_folders", &P::rule_folders),
                        j::field("always_included_rules", &P::always_included_rules),
                        j::field("workflows_folder", &P::workflows_folder), j::field("created_at", &P::created_at),
                        j::field("updated_at", &P::updated_at));
}

constexpr auto json_record(TaskSpotlightItem*) {
    namespace j = utils::json;
    using T = TaskSpotlightItem;
    return j::record<T>("TaskSpotlightItem", j::field("id", &T::id), j::field("title", &T::title),
                        j::field("project_id", &T::project_id), j::field("project_name", &T::project_name),
                        j::field("status", &T::status), j::field("updated_at", &T::updated_at));
}

/// {"type": "task", then the task item's keys}.
struct SpotlightItemCodec {
    static utils::json::Json encode(const SpotlightItem& item);
};
inline SpotlightItemCodec json_codec(SpotlightItem*) {
    return {};
}

constexpr auto json_record(SpotlightSearchResponse*) {
    namespace j = utils::json;
    return j::record<SpotlightSearchResponse>("SpotlightSearchResponse",
                                              j::field("results", &SpotlightSearchResponse::results));
}

}  // namespace orvanta::db::models

namespace orvanta::server::records {

using db::models::CreateProject;
using db::models::CreateTaskTemplate;
using db::models::Project;
using db::models::SpotlightItem;
using db::models::SpotlightSearchResponse;
using db::models::TaskSpotlightItem;
using db::models::UpdateProject;

/// POST /api/projects/from-github.
struct CreateProjectFromGitHub {
    std::int64_t repository_id = 0;
    std::string name;
    std::string clone_url;
    std::optional<std::string> setup_script;
    std::optional<std::string> dev_script;
    std::optional<std::string> cleanup_script;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = CreateProjectFromGitHub;
        return j::record<R>("CreateProjectFromGitHub", j::field("repository_id", &R::repository_id),
                            j::field("name", &R::name), j::field("clone_url", &R::clone_url),
                            j::field("setup_script", &R::setup_script), j::field("dev_script", &R::dev_script),
                            j::field("cleanup_script", &R::cleanup_script));
    }
};

/// POST /api/projects/upsert-from-github: the same with the project row's id first.
struct UpsertProjectFromGitHub {
    Uuid id;
    std::int64_t repository_id = 0;
    std::string name;
    std::string clone_url;
    std::optional<std::string> setup_script;
    std::optional<std::string> dev_script;
    std::optional<std::string> cleanup_script;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = UpsertProjectFromGitHub;
        return j::record<R>("UpsertProjectFromGitHub", j::field("id", &R::id),
                            j::field("repository_id", &R::repository_id), j::field("name", &R::name),
                            j::field("clone_url", &R::clone_url), j::field("setup_script", &R::setup_script),
                            j::field("dev_script", &R::dev_script), j::field("cleanup_script", &R::cleanup_script));
    }
};

/// PUT /api/templates/{template_id}: every key optional; the route keeps the stored
/// value of what is not given. The template's project cannot be changed here.
struct UpdateTaskTemplate {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> template_name;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = UpdateTaskTemplate;
        return j::record<R>("UpdateTaskTemplate", j::field("title", &R::title),
                            j::field("description", &R::description), j::field("template_name", &R::template_name));
    }
};

/// GET /api/projects/validate-folder: whether a project can be made at the path. A
/// path that does not exist can (it is created); `error` says why not, else null.
struct FolderCheck {
    bool is_valid = false;
    bool has_git = false;
    bool exists = false;
    std::optional<std::string> error;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = FolderCheck;
        return j::record<R>("FolderCheck", j::field("is_valid", &R::is_valid), j::field("has_git", &R::has_git),
                            j::field("exists", &R::exists), j::field("error", &R::error));
    }
};

/// GET /api/projects/suggest-path; with camelCase keys, as its query.
struct SuggestedPath {
    std::string path;
    std::string folder_name;
    std::string parent_dir;
    std::string project_name;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using R = SuggestedPath;
        return j::record<R>("SuggestedPath", j::field("path", &R::path), j::field("folderName", &R::folder_name),
                            j::field("parentDir", &R::parent_dir), j::field("projectName", &R::project_name));
    }
};

/// What a file-search query matched; spelled with capitals.
enum class SearchMatchType { FileName, DirectoryName, FullPath };

constexpr auto json_enum(SearchMatchType*) {
    using M = SearchMatchType;
    return utils::json::enumeration<M>(
        "SearchMatchType", {{M::FileName, "FileName"}, {M::DirectoryName, "DirectoryName"}, {M::FullPath, "FullPath"}});
}

/// One hit of the project file search.
struct SearchResult {
    std::string path;
    bool is_file = false;
    SearchMatchType match_type = SearchMatchType::FileName;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<SearchResult>("SearchResult", j::field("path", &SearchResult::path),
                                       j::field("is_file", &SearchResult::is_file),
                                       j::field("match_type", &SearchResult::match_type));
    }
};

/// One entry of a folder listing or of the repository search. Writing throws
/// SerializeError for a path that is not UTF-8.
struct DirectoryEntry {
    std::string name;
    std::filesystem::path path;
    bool is_directory = false;
    bool is_git_repo = false;
    /// Whole seconds since the last change (repository search only); null otherwise.
    std::optional<std::uint64_t> last_modified;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using E = DirectoryEntry;
        return j::record<E>("DirectoryEntry", j::field("name", &E::name),
                            j::field("path", &E::path).with<PathTextCodec>(),
                            j::field("is_directory", &E::is_directory), j::field("is_git_repo", &E::is_git_repo),
                            j::field("last_modified", &E::last_modified));
    }
};

struct DirectoryListResponse {
    std::vector<DirectoryEntry> entries;
    std::string current_path;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<DirectoryListResponse>("DirectoryListResponse",
                                                j::field("entries", &DirectoryListResponse::entries),
                                                j::field("current_path", &DirectoryListResponse::current_path));
    }
};

}  // namespace orvanta::server::records
