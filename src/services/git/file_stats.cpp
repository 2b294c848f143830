// The recent-history file statistics of GitService, which rank the file search.

#include <functional>
#include <string>

#include "services/git.hpp"
#include "services/git/internal.hpp"
#include "utils/datetime.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using namespace git;

namespace {

// The paths whose blobs differ between two trees (either may be null). Subtrees
// with the same id are skipped whole, so a commit costs what it changed, not the
// size of the tree.
void changed_paths(git_repository* repo, const git_tree* a, const git_tree* b, std::string& prefix,
                   const std::function<void(const std::string&)>& out) {
    const std::size_t na = a != nullptr ? git_tree_entrycount(a) : 0;
    const std::size_t nb = b != nullptr ? git_tree_entrycount(b) : 0;
    const auto is_tree = [](const git_tree_entry* e) { return git_tree_entry_type(e) == GIT_OBJECT_TREE; };
    // Git orders a folder as its name followed by "/".
    const auto compare = [&](const git_tree_entry* x, const git_tree_entry* y) {
        const std::string_view nx = git_tree_entry_name(x), ny = git_tree_entry_name(y);
        const std::size_t n = std::min(nx.size(), ny.size());
        // The shared length is compared first, then the byte after it. For file "foo.c" against
        // folder "foo" the first three bytes agree and '.' (46) minus '/' (47) gives -1, so the
        // file sorts first. File "foo" against folder "foo" gives 0 - 47, so those two do not
        // match as one entry.
        if (const int c = nx.substr(0, n).compare(ny.substr(0, n)); c != 0) return c;
        const int cx = nx.size() > n ? static_cast<unsigned char>(nx[n]) : (is_tree(x) ? '/' : 0);
        const int cy = ny.size() > n ? static_cast<unsigned char>(ny[n]) : (is_tree(y) ? '/' : 0);
        return cx - cy;
    };
    // Takes a deletion as (old, null), an addition as (null, new) and a change as both. The whole
    // recursion shares one prefix buffer: the name is appended here and the resize at the end cuts
    // it off again, so "src/" becomes "src/a.cpp" and then "src/".
    const auto visit = [&](const git_tree_entry* old_entry, const git_tree_entry* new_entry) {
        const git_tree_entry* named = new_entry != nullptr ? new_entry : old_entry;
        const std::size_t base = prefix.size();
        prefix.append(git_tree_entry_name(named));
        if (is_tree(named)) {
            // A subtree that is absent on one side, or that cannot be loaded, stays null and is
            // walked as an empty one.
            TreePtr old_tree, new_tree;
            git_tree* t = nullptr;
            if (old_entry != nullptr && git_tree_lookup(&t, repo, git_tree_entry_id(old_entry)) == 0) old_tree.reset(t);
            t = nullptr;
            if (new_entry != nullptr && git_tree_lookup(&t, repo, git_tree_entry_id(new_entry)) == 0) new_tree.reset(t);
            prefix.push_back('/');
            changed_paths(repo, old_tree.get(), new_tree.get(), prefix, out);
        } else {
            out(prefix);
        }
        prefix.resize(base);
    };
    std::size_t i = 0, j = 0;
    // Merges two lists sorted the same way: the smaller entry exists on one side only, and just
    // that side moves on. An exhausted side counts as the larger.
    while (i < na || j < nb) {
        const git_tree_entry* ea = i < na ? git_tree_entry_byindex(a, i) : nullptr;
        const git_tree_entry* eb = j < nb ? git_tree_entry_byindex(b, j) : nullptr;
        const int c = ea == nullptr ? 1 : eb == nullptr ? -1 : compare(ea, eb);
        if (c == 0) {
            // Only ids are compared, so a change of file mode alone is not reported.
            if (git_oid_cmp(git_tree_entry_id(ea), git_tree_entry_id(eb)) != 0) {
                if (is_tree(ea) == is_tree(eb)) {
                    visit(ea, eb);
                } else {
                    visit(ea, nullptr);
                    visit(nullptr, eb);
                }
            }
            ++i;
            ++j;
        } else if (c < 0) {
            visit(ea, nullptr);
            ++i;
        } else {
            visit(nullptr, eb);
            ++j;
        }
    }
}

}  // namespace

FileStats GitService::collect_recent_file_stats(const fs::path& repo_path, std::size_t limit,
                                                const std::optional<std::string>& from) {
    auto repo = open(repo_path);
    FileStats stats;
    // The visitor tests the limit after it has counted a commit, so zero has to be handled before
    // the walk.
    if (limit == 0) return stats;
    git_oid head;
    if (from) check(git_oid_fromstr(&head, from->c_str()));
    else check(git_reference_name_to_id(&head, repo.get(), "HEAD"));
    const auto now = std::chrono::floor<std::chrono::seconds>(utils::DateTime::now().time_point());
    const bool shallow = git_repository_is_shallow(repo.get()) == 1;
    std::uint64_t index = 0;
    std::string prefix;
    walk_commits(repo.get(), head, std::nullopt, [&](const git_oid& oid) {
        auto commit = lookup_commit(repo.get(), oid);
        const auto when = commit_time(commit.get()).value_or(now);
        // Stays null for a root commit, which makes all its files count as changed. A merge is
        // compared with its first parent only.
        TreePtr parent_tree;
        if (git_commit_parentcount(commit.get()) > 0) {
            git_commit* p = nullptr;
            const int rc = git_commit_parent(&p, commit.get(), 0);
            // A shallow clone's boundary commit names a parent it does not have: it
            // counts as a root. Anywhere else a missing parent is the repository's fault.
            if (rc < 0 && !shallow) check(rc);
            if (rc == 0) {
                CommitPtr parent(p);
                parent_tree = commit_tree(parent.get());
            }
            // Drops the error that a tolerated lookup failure leaves in libgit2, so it cannot be
            // taken for the error of a later call.
            git_error_clear();
        }
        auto tree = commit_tree(commit.get());
        prefix.clear();
        changed_paths(repo.get(), parent_tree.get(), tree.get(), prefix, [&](const std::string& path) {
            auto [it, inserted] = stats.try_emplace(utils::text::from_utf8_lossy(path), FileStat{index, when, 0});
            // New paths are inserted with a count of 0, so this one line counts new and known
            // paths alike. A path touched by the commits at positions 0 and 3 keeps last_index 0
            // and ends with a count of 2.
            it->second.commit_count += 1;
            if (index < it->second.last_index) {
                it->second.last_index = index;
                it->second.last_time = when;
            }
        });
        ++index;
        // With a limit of 2 the index is 1 after the first commit and 2 after the second, which
        // ends the walk.
        return index < limit;
    });
    return stats;
}

}  // namespace orvanta::services
