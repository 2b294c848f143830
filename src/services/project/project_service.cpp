/*
 * Turns a path given as text into a project folder ready for use. Each entry point first makes the
 * path absolute, then checks or creates the folder, looks for a .git entry, and only after that
 * calls git. File system checks report trouble as false, while the steps that change something
 * throw ProjectServiceError with a Kind naming the step that failed.
 */
#include "services/project/project_service.hpp"

#include <system_error>

#include "services/git.hpp"

namespace orvanta::services::project {

namespace fs = std::filesystem;
using Kind = ProjectServiceError::Kind;

namespace {

// An error while looking counts as "not there", so a path that cannot be examined takes the same
// branch as a missing one.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

// The link itself is examined, not its target, and any type of entry counts. A .git file, as git
// writes in a linked worktree, is therefore accepted like a .git folder.
bool has_git_entry(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p / ".git", ec).type() != fs::file_type::not_found && !ec;
}

void create_folder(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) throw ProjectServiceError(Kind::CreateDirectory, "Failed to create directory: " + ec.message());
}

void init_repo(const fs::path& p) {
    try {
        GitService().initialize_repo_with_main_branch(p);
    } catch (const std::exception& e) {
        throw ProjectServiceError(Kind::GitInit, std::string("Failed to initialize git repository: ") + e.what());
    }
}

void ensure_main(const fs::path& p) {
    try {
        GitService().ensure_main_branch_exists(p);
    } catch (const std::exception& e) {
        throw ProjectServiceError(Kind::EnsureMainBranch, std::string("Failed to ensure main branch exists: ") + e.what());
    }
}

}  // namespace

fs::path ProjectService::make_absolute(std::string_view path) {
    if (path.empty()) throw ProjectServiceError(Kind::InvalidPath, "Invalid path: cannot make an empty path absolute");
    fs::path given{std::string(path)};
    fs::path full;
    if (given.is_absolute()) {
        full = given;
    } else {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) throw ProjectServiceError(Kind::InvalidPath, "Invalid path: " + ec.message());
        full = cwd / given;
    }
    fs::path out;
    for (const auto& part : full) {
        // A trailing separator yields an empty last part, which is dropped here too. With working
        // directory /w, "./a//b/" becomes /w/a/b, while "a/../b" stays /w/a/../b.
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

fs::path ProjectService::prepare_project_path(std::string_view path, bool use_existing_repo) {
    const fs::path abs = make_absolute(path);
    if (use_existing_repo) {
        if (!path_exists(abs)) throw ProjectServiceError(Kind::PathNotFound, "The specified path does not exist");
        if (!is_dir(abs)) throw ProjectServiceError(Kind::PathNotDirectory, "The specified path is not a directory");
        if (!has_git_entry(abs)) {
            throw ProjectServiceError(Kind::NotGitRepository, "The specified directory is not a git repository");
        }
        ensure_main(abs);
        return abs;
    }
    if (!path_exists(abs)) create_folder(abs);
    // A repository found here is returned as it is; unlike the other branch, ensure_main is not
    // run on it.
    if (has_git_entry(abs)) return abs;
    init_repo(abs);
    return abs;
}

fs::path ProjectService::prepare_path_for_update(std::string_view path) {
    const fs::path abs = make_absolute(path);
    // Must come before the creation and git steps, which expect either a folder or nothing at this
    // path.
    if (path_exists(abs) && !is_dir(abs)) {
        throw ProjectServiceError(Kind::PathNotDirectory, "The specified path is not a directory");
    }
    if (!path_exists(abs)) create_folder(abs);
    if (!has_git_entry(abs)) {
        init_repo(abs);
    } else {
        ensure_main(abs);
    }
    return abs;
}

}  // namespace orvanta::services::project
