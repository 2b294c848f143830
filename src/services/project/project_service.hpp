#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::services::project {

/// Why a project folder cannot be used; what() is the message shown.
class ProjectServiceError : public std::runtime_error {
public:
    enum class Kind {
        PathNotFound,
        PathNotDirectory,
        NotGitRepository,
        CreateDirectory,
        GitInit,
        EnsureMainBranch,
        InvalidPath,
    };
    ProjectServiceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Checks and prepares the folder of a project being registered or moved: made
/// absolute, created, made a git repository with a `main` branch where needed.
/// Synchronous (file system and git): call it on the blocking pool.
class ProjectService {
public:
    /// With `use_existing_repo` the folder must already be a repository (a branch
    /// is added to one that has none); without, it is created and initialised
    /// unless it holds a repository already. The absolute path.
    static std::filesystem::path prepare_project_path(std::string_view path, bool use_existing_repo);
    /// The folder is created when missing and made a repository with `main`.
    static std::filesystem::path prepare_path_for_update(std::string_view path);
    /// The path joined to the working directory when relative, "." parts and
    /// repeated separators dropped (".." kept, links not resolved).
    static std::filesystem::path make_absolute(std::string_view path);
};

}  // namespace orvanta::services::project
