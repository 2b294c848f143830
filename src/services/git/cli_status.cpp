// What the git program says of a worktree's state: its status, whether anything is
// staged, the repositories of their own inside it.

#include "services/git/cli_support.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

WorktreeStatus GitCli::get_worktree_status(const fs::path& worktree) const {
    // Untracked files asked for one by one, whatever status.showUntrackedFiles says:
    // the answer decides what is committed and counted.
    return parse_worktree_status(git_bytes_with_env(
        worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}, {}, kLocalTimeout));
}

WorktreeStatus GitCli::get_tracked_changes(const fs::path& worktree) const {
    // As git's rebase judges a worktree clean: tracked files only, submodules aside.
    return parse_worktree_status(git_bytes_with_env(
        worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=no", "--ignore-submodules=all"}, {},
        kLocalTimeout));
}

WorktreeStatus GitCli::parse_worktree_status(std::string_view porcelain) {
    WorktreeStatus status;
    const auto fields = git::nul_fields(porcelain);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view entry = fields[i];
        if (entry.empty()) continue;
        WorktreeStatusEntry e;
        e.staged = entry[0];
        e.unstaged = entry.size() > 1 ? entry[1] : ' ';
        // A field too short for a path is kept with an empty path.
        e.path = entry.size() > 3 ? std::string(entry.substr(3)) : std::string();
        if (e.staged == '?' && e.unstaged == '?') {
            e.is_untracked = true;
            ++status.untracked;
        } else {
            // A rename or copy is followed by its old path.
            const bool moved = e.staged == 'R' || e.staged == 'C' || e.unstaged == 'R' || e.unstaged == 'C';
            if (moved && i + 1 < fields.size()) e.orig_path = std::string(fields[++i]);
            if (e.staged != ' ' || e.unstaged != ' ') ++status.uncommitted_tracked;
        }
        status.entries.push_back(std::move(e));
    }
    return status;
}

bool GitCli::has_staged_changes(const fs::path& worktree, const std::vector<std::string>& paths) const {
    std::vector<std::string> args{"--literal-pathspecs", "diff", "--cached", "--quiet"};
    if (!paths.empty()) {
        args.push_back("--");
        for (const auto& p : paths) {
            git::require_no_nul(p);
            args.push_back(p);
        }
    }
    const auto r = run(worktree, args, {}, kLocalTimeout);
    // The exit code is the answer: 1 says the index differs.
    if (!r.timed_out && r.exit_code == 0) return false;
    if (!r.timed_out && r.exit_code == 1) return true;
    throw git::failure_of(r, kLocalTimeout);
}

std::vector<std::string> GitCli::nested_repositories(const fs::path& worktree, const Env& env) const {
    // Git lists every untracked file one by one, and a folder as one entry ("dir/")
    // only when it does not go into it: when it holds a repository of its own.
    const std::string out =
        git_bytes_with_env(worktree, {"ls-files", "-z", "--others", "--exclude-standard"}, env, kLocalTimeout);
    std::vector<std::string> nested;
    for (auto entry : git::nul_fields(out)) {
        if (entry.size() > 1 && entry.back() == '/') nested.emplace_back(entry);
    }
    return nested;
}

}  // namespace orvanta::services
