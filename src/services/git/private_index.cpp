// The change listing of a worktree against a commit, staged by git into a private
// index so that the worktree's own index stays as it is.

#include <fcntl.h>
#include <sys/stat.h>

#include "services/git/cli_support.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using git::trim;

namespace {

// Whether "add" failed on a file that went, or was cut short, while it read the
// worktree, in git's fixed-locale words: staging again reads the worktree as it now
// is. Anything else (a filter that fails, a file git may not read) fails the same
// way again.
bool vanished_while_staged(const GitCliError& e) {
    if (e.kind() != GitCliError::Kind::CommandFailed) return false;
    std::string_view text = e.text();
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const bool gone = line.ends_with(": No such file or directory") || line.ends_with(": Not a directory");
        if (gone && (line.starts_with("fatal: unable to stat '") || line.starts_with("error: unable to stat '") ||
                     line.starts_with("error: open(\""))) {
            return true;
        }
        if (line.starts_with("error: short read while indexing ")) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

std::vector<DiffStatusEntry> GitCli::diff_status(const fs::path& worktree, const std::string& base_commit,
                                                 const std::optional<std::vector<std::string>>& paths) const {
    git::require_revision(base_commit);
    const auto temp = git::private_temp_dir("orvanta-index");
    const fs::path index = temp.path() / "index";
    const Env env = {{"GIT_INDEX_FILE", index.string()}};
    // The private index starts as HEAD's tree with the stat data (and the
    // assume-unchanged marks) the worktree's own index records for the entries that
    // agree with it, so that "add" reads only the files git would read for the
    // worktree itself. The copy keeps the original's mtime, by which git tells a
    // racily clean entry.
    bool seeded = false;
    try {
        fs::path own = trim(git(worktree, {"rev-parse", "--git-path", "index"}));
        if (own.is_relative()) own = worktree / own;
        struct stat st {};
        if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fs::copy_file(own, index)) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::utimensat(AT_FDCWD, index.c_str(), times, 0) == 0) {
                git_with_env(worktree, git::whole_index({"read-tree", "-m", "HEAD"}), env);
                seeded = true;
            }
        }
    } catch (const GitCliError&) {
        // An index git cannot merge HEAD into (one with conflicts) seeds nothing.
    } catch (const fs::filesystem_error&) {
    }
    if (!seeded) {
        std::error_code ignored;
        fs::remove(index, ignored);
        git_with_env(worktree, git::whole_index({"read-tree", "HEAD"}), env);
    }
    // A repository of its own inside the worktree is no change of it: "add" would
    // stage it as a bare commit id. Which folders are such is the worktree's own
    // index's word: a submodule added or moved there is staged, not untracked.
    const auto nested = nested_repositories(worktree);
    // A file that goes or shrinks while git reads it fails the staging: the worktree
    // changed under the listing, which is staged again, a few times at most.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            add_all(worktree, nested, env);
            break;
        } catch (const GitCliError& e) {
            if (!vanished_while_staged(e) || attempt == kAttempts) throw;
        }
    }
    std::vector<std::string> args = {"-c", "core.quotepath=false", "diff", "--cached", "--no-color", "-M",
                                     "--name-status", "-z", base_commit};
    if (paths && !paths->empty()) {
        args.push_back("--");
        args.insert(args.end(), paths->begin(), paths->end());
    }
    return parse_diff_status(git_bytes_with_env(worktree, args, env, kLocalTimeout));
}

std::vector<DiffStatusEntry> GitCli::parse_diff_status(std::string_view output) {
    // "<status>\0<path>\0", a rename or copy "<status>\0<old path>\0<new path>\0".
    std::vector<DiffStatusEntry> out;
    const auto fields = git::nul_fields(output);
    std::size_t i = 0;
    while (i < fields.size()) {
        const std::string_view status = fields[i++];
        DiffStatusEntry e;
        const char letter = status.empty() ? '\0' : status[0];
        switch (letter) {
            case 'A': e.change = DiffStatusChange::Added; break;
            case 'M': e.change = DiffStatusChange::Modified; break;
            case 'D': e.change = DiffStatusChange::Deleted; break;
            case 'R': e.change = DiffStatusChange::Renamed; break;
            case 'C': e.change = DiffStatusChange::Copied; break;
            case 'T': e.change = DiffStatusChange::TypeChanged; break;
            case 'U': e.change = DiffStatusChange::Unmerged; break;
            default:
                e.change = DiffStatusChange::Unknown;
                e.unknown_letter = letter ? std::string(1, letter) : "?";
        }
        if (e.change == DiffStatusChange::Renamed || e.change == DiffStatusChange::Copied) {
            if (i + 2 > fields.size()) break;
            e.old_path = std::string(fields[i]);
            e.path = std::string(fields[i + 1]);
            i += 2;
        } else {
            if (i + 1 > fields.size()) break;
            e.path = std::string(fields[i]);
            i += 1;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace orvanta::services
