// Worktree commands of the git program and the reference update beside them.

#include <fmt/format.h>

#include "services/git/cli_support.hpp"
#include "services/git/libgit2.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

void GitCli::worktree_add(const fs::path& repo, const fs::path& worktree, const std::string& branch) const {
    git::require_branch(branch);
    git(repo, {"worktree", "add", "--", worktree.string(), branch});
    try {
        git(worktree, {"sparse-checkout", "reapply"});
    } catch (const GitCliError&) {
        // Repositories without sparse checkout refuse the reapply; that is expected.
    }
}

void GitCli::worktree_remove(const fs::path& repo, const fs::path& worktree) const {
    git(repo, {"worktree", "remove", "--force", "--", worktree.string()});
}

std::vector<WorktreeEntry> GitCli::list_worktrees(const fs::path& repo) const {
    return parse_worktree_list(git_bytes_with_env(repo, {"worktree", "list", "--porcelain", "-z"}, {}, kLocalTimeout));
}

std::vector<WorktreeEntry> GitCli::parse_worktree_list(std::string_view porcelain) {
    std::vector<WorktreeEntry> out;
    std::optional<std::string> path, head, branch;
    auto flush = [&] {
        if (path && head) out.push_back(WorktreeEntry{*path, *head, branch});
        path.reset();
        head.reset();
        branch.reset();
    };
    // Each line is a field of its own, a record ends with an empty one; nothing is
    // trimmed, since a path may begin or end with a blank.
    for (const std::string_view line : git::nul_fields(porcelain)) {
        if (line.starts_with("worktree ")) {
            path = std::string(line.substr(9));
        } else if (line.starts_with("HEAD ")) {
            head = std::string(line.substr(5));
        } else if (line.starts_with("branch ")) {
            const std::string_view rest = line.substr(7);
            if (rest.starts_with("refs/heads/")) {
                branch = std::string(rest.substr(11));
            } else {
                branch.reset();
            }
        } else if (line.empty()) {
            flush();
        }
    }
    flush();
    return out;
}

void GitCli::update_ref(const fs::path& repo, const std::string& ref_name, const std::string& value) const {
    git::ensure_libgit2();
    int valid = 0;
    if (ref_name.rfind("refs/", 0) != 0 || git_reference_name_is_valid(&valid, ref_name.c_str()) != 0 || !valid)
        throw GitCliError::command_failed(
            fmt::format("invalid reference name: {}", utils::text::debug_quoted(ref_name)));
    git::require_revision(value);
    git(repo, {"update-ref", "--", ref_name, value});
}

}  // namespace orvanta::services
