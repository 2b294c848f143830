// Merge, rebase and conflict commands of the git program.

#include <system_error>

#include "services/git/cli_support.hpp"
#include "utils/log.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = utils::logger("services::cli_rebase");
    return l;
}

}  // namespace
using git::trim;

namespace {

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void abort_if_present(const GitCli& cli, const fs::path& worktree, const char* ref, const char* verb) {
    try {
        cli.git(worktree, {"rev-parse", "--verify", ref});
    } catch (const GitCliError& e) {
        if (e.kind() == GitCliError::Kind::CommandFailed) return;
        throw;
    }
    cli.git(worktree, {verb, "--abort"});
}

}  // namespace

bool GitCli::is_rebase_in_progress(const fs::path& worktree) const {
    for (const char* marker : {"rebase-merge", "rebase-apply"}) {
        fs::path p = trim(git(worktree, {"rev-parse", "--git-path", marker}));
        // git prints the path relative to the -C folder when the git folder lies inside it.
        if (p.is_relative()) p = worktree / p;
        if (path_exists(p)) return true;
    }
    return false;
}

std::vector<std::string> GitCli::get_conflicted_files(const fs::path& worktree) const {
    // Read from the index as it is: a porcelain diff would refresh it (and take its
    // lock) on the way.
    return parse_unmerged_listing(git_bytes_with_env(worktree, {"ls-files", "-z", "--unmerged"}, {}, kLocalTimeout));
}

std::vector<std::string> GitCli::parse_unmerged_listing(std::string_view output) {
    // "<mode> <id> <stage>\t<path>", one line per stage of a path, paths in order.
    std::vector<std::string> files;
    for (auto field : git::nul_fields(output)) {
        const auto tab = field.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string path(field.substr(tab + 1));
        if (files.empty() || files.back() != path) files.push_back(std::move(path));
    }
    return files;
}

void GitCli::rebase_onto(const fs::path& worktree, const std::string& new_base, const std::string& old_base) const {
    bool in_progress = false;
    try {
        in_progress = is_rebase_in_progress(worktree);
    } catch (const GitCliError&) {
    }
    if (in_progress) throw GitCliError::rebase_in_progress();
    git::require_revision(new_base);
    git::require_revision(old_base);
    // "--onto=" binds the new base to its option; the old base is checked above. A
    // conflict is told by git's English words.
    git_with_env(worktree, {"rebase", "--onto=" + new_base, old_base}, git::with_fixed_locale({}));
}

std::string GitCli::merge_squash_commit(const fs::path& worktree, const std::string& base, const std::string& branch,
                                        const std::string& message) const {
    git::require_branch(base);
    git::require_revision(branch);
    git(worktree, {"checkout", base, "--"});
    const std::string before = trim(git(worktree, {"rev-parse", "HEAD"}));
    try {
        git(worktree, {"merge", "--squash", "--no-commit", "--", branch});
        commit(worktree, message);
    } catch (const GitCliError& e) {
        // Leave the checkout (often the user's own) as it was: drop what the squash
        // staged and wrote, keeping unstaged changes of files the merge did not touch.
        std::string now;
        try {
            now = trim(git(worktree, {"rev-parse", "HEAD"}));
        } catch (const GitCliError&) {
        }
        if (now == before) {
            try {
                git(worktree, {"reset", "--merge"});
            } catch (const GitCliError& reset_error) {
                log()->warn("Could not restore {} after a failed squash merge: {}", git::folder_text(worktree),
                                     reset_error.what());
            }
        }
        throw;
    }
    return trim(git(worktree, {"rev-parse", "HEAD"}));
}

void GitCli::abort_merge(const fs::path& worktree) const { abort_if_present(*this, worktree, "MERGE_HEAD", "merge"); }
void GitCli::abort_cherry_pick(const fs::path& worktree) const {
    abort_if_present(*this, worktree, "CHERRY_PICK_HEAD", "cherry-pick");
}
void GitCli::abort_revert(const fs::path& worktree) const {
    abort_if_present(*this, worktree, "REVERT_HEAD", "revert");
}

}  // namespace orvanta::services
