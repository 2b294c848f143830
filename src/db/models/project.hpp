#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

/// The icon of a project whose creator gives none (U+1F4C1).
inline constexpr std::string_view DEFAULT_PROJECT_ICON = "\xF0\x9F\x93\x81";
/// The rule folders of a new project: comma-separated, one per line.
inline constexpr std::string_view DEFAULT_RULE_FOLDERS =
    ".palvirex/rules,\n.ai/rules,\n.cursor/rules,\n.clinerules,\n.windsurf/rules,\n.continue/rules";
/// The rule files that always apply in a new project.
inline constexpr std::string_view DEFAULT_ALWAYS_INCLUDED_RULES =
    "CLAUDE.md,\nAGENTS.MD,\nGEMINI.md,\n.github/copilot-instructions.md";

/// The request to create a project.
struct CreateProject {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateProject() = default;
    std::string name;
    std::string icon;
    std::string git_repo_path;
    bool use_existing_repo = false;  ///< not stored
    std::optional<std::string> setup_script;
    std::optional<std::string> dev_script;
    std::optional<std::string> cleanup_script;
    std::optional<std::string> copy_files;
    std::optional<std::string> rule_folders;
    std::optional<std::string> always_included_rules;
};

/// The request to change a project; the route merges it with the stored row.
struct UpdateProject {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    UpdateProject() = default;
    std::optional<std::string> name;
    std::optional<std::string> icon;
    std::optional<std::string> git_repo_path;
    std::optional<std::string> setup_script;
    std::optional<std::string> dev_script;
    std::optional<std::string> cleanup_script;
    std::optional<std::string> copy_files;
    std::optional<std::string> rule_folders;
    std::optional<std::string> always_included_rules;
    std::optional<std::string> workflows_folder;
};

/// The stored values of a project other than its id and times, as
/// `Project::update` and `Project::upsert` write them (an absent value is NULL).
struct ProjectFields {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    ProjectFields() = default;
    std::string name;
    std::string icon;
    std::string git_repo_path;
    std::optional<std::string> setup_script;
    std::optional<std::string> dev_script;
    std::optional<std::string> cleanup_script;
    std::optional<std::string> copy_files;
    std::optional<std::string> rule_folders;
    std::optional<std::string> always_included_rules;
    std::optional<std::string> workflows_folder;
};

/// A registered git repository: one row of `projects`.
struct Project {
    Uuid id;
    std::string name;
    std::string icon;
    std::filesystem::path git_repo_path;
    std::optional<std::string> setup_script;
    std::optional<std::string> dev_script;
    std::optional<std::string> cleanup_script;
    /// Comma-separated paths copied into every new worktree; kept as stored.
    std::optional<std::string> copy_files;
    std::optional<std::string> rule_folders;
    std::optional<std::string> always_included_rules;
    std::optional<std::string> workflows_folder;
    DateTime created_at;
    DateTime updated_at;

    /// The thirteen project columns in the order above.
    static Project from_row(const sqlite::Row& row);

    static boost::asio::awaitable<std::int64_t> count(DbPool& pool);
    /// Every project, newest first.
    static boost::asio::awaitable<std::vector<Project>> find_all(DbPool& pool);
    /// At most `limit` projects that have a task with a chat, the one whose chat
    /// changed last first.
    static boost::asio::awaitable<std::vector<Project>> find_most_active(DbPool& pool, std::int32_t limit);
    static boost::asio::awaitable<std::optional<Project>> find_by_id(DbPool& pool, Uuid id);
    /// find_by_id on `c`, inside the caller's transaction if there is one.
    static std::optional<Project> read_by_id(sqlite::Connection& c, Uuid id);
    /// Exact (byte for byte) match of the stored path.
    static boost::asio::awaitable<std::optional<Project>> find_by_git_repo_path(DbPool& pool, std::string path);
    static boost::asio::awaitable<std::optional<Project>> find_by_git_repo_path_excluding_id(DbPool& pool,
                                                                                             std::string path,
                                                                                             Uuid exclude_id);
    /// Inserts the project; `workflows_folder` and the times take their defaults.
    static boost::asio::awaitable<Project> create(DbPool& pool, CreateProject data, Uuid id);
    /// Writes every value (an absent one clears its column); `updated_at` stays.
    /// RowNotFound when no project has this id.
    static boost::asio::awaitable<Project> update(DbPool& pool, Uuid id, ProjectFields fields);
    /// Inserts, or merges into the row with this id: name, icon, path and the
    /// scripts are replaced, the four list settings kept when absent, and
    /// `updated_at` set to the current second.
    static boost::asio::awaitable<Project> upsert(DbPool& pool, Uuid id, ProjectFields fields);
    /// The number of rows removed (0 or 1); everything under the project goes with it.
    static boost::asio::awaitable<std::uint64_t> delete_(DbPool& pool, Uuid id);
    static boost::asio::awaitable<bool> exists(DbPool& pool, Uuid id);
};

/// The error of project creation and lookup at the service level.
class ProjectError : public std::runtime_error {
public:
    enum class Kind { Database, ProjectNotFound, GitRepoPathExists, GitRepoCheckFailed, CreateFailed };

    static ProjectError database(const DatabaseError& e) { return ProjectError(Kind::Database, e.what()); }
    static ProjectError project_not_found() { return ProjectError(Kind::ProjectNotFound, "Project not found"); }
    static ProjectError git_repo_path_exists() {
        return ProjectError(Kind::GitRepoPathExists, "Project with git repository path already exists");
    }
    static ProjectError git_repo_check_failed(std::string_view detail) {
        return ProjectError(Kind::GitRepoCheckFailed,
                            "Failed to check existing git repository path: " + std::string(detail));
    }
    static ProjectError create_failed(std::string_view detail) {
        return ProjectError(Kind::CreateFailed, "Failed to create project: " + std::string(detail));
    }

    Kind kind() const { return kind_; }

private:
    ProjectError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace orvanta::db::models
