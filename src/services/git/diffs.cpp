// Diff records of GitService: branch, commit and worktree diffs, the commit
// view and the full-content file diff.

#include <fmt/format.h>

#include <tuple>

#include "services/git.hpp"
#include "services/git/internal.hpp"
#include "services/git/process.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using namespace git;

namespace {

// Builds the records of changed files for a diff target. A worktree target takes its list of
// changes from the git program, its old text from the base commit's tree and its new text from the
// folder; branch and commit targets compare two trees with libgit2. The kind of change is settled
// after the texts are loaded, because a permission change is recognised by equal contents.
// Listings drop text beyond the inline limits, while the single-file view uses a larger size limit
// and no line limit. Lookups that may fail without harm clear libgit2's last error, so that a
// later message does not pick it up.
struct Pathspec {
    std::vector<std::string> store;
    std::vector<char*> ptrs;
    // The pointers lead into the strings of store, so store must not change after construction,
    // and the object has to outlive the libgit2 call that reads the options.
    explicit Pathspec(const std::optional<std::vector<std::string>>& paths) {
        if (paths) store = *paths;
        for (auto& s : store) ptrs.push_back(s.data());
    }
    void apply(git_diff_options& opts) {
        // A missing filter and an empty one both give a count of zero, which libgit2 takes as no
        // restriction on paths.
        opts.pathspec.strings = ptrs.empty() ? nullptr : ptrs.data();
        opts.pathspec.count = ptrs.size();
    }
};

// Either tree may be null and then stands for an empty one; get_commit_diff relies on this to show
// a root commit's files as added.
DiffPtr tree_diff(git_repository* repo, git_tree* old_tree, git_tree* new_tree, git_diff_options* opts) {
    git_diff* d = nullptr;
    check(git_diff_tree_to_tree(&d, repo, old_tree, new_tree, opts));
    return DiffPtr(d);
}

DiffChangeKind change_of(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_UNTRACKED: return DiffChangeKind::Added;
        case GIT_DELTA_DELETED: return DiffChangeKind::Deleted;
        case GIT_DELTA_RENAMED: return DiffChangeKind::Renamed;
        case GIT_DELTA_COPIED: return DiffChangeKind::Copied;
        // Type changes land here too: a file that became a symbolic link is reported as modified.
        default: return DiffChangeKind::Modified;
    }
}

// Two absent texts do not count as equal, so a file whose contents were left out is never taken
// for a permission change on this ground.
bool contents_equal(const Diff& d) { return d.old_content && d.new_content && *d.old_content == *d.new_content; }

// Applies the permission-change rule of libgit2 deltas.
void set_change(Diff& d, const git_diff_delta* delta) {
    d.change = change_of(delta->status);
    // Both texts must already be in the record. A script going from mode 100644 to 100755 with the
    // same text becomes a permission change; with its contents omitted it stays modified.
    if (delta->status == GIT_DELTA_MODIFIED && delta->old_file.mode != delta->new_file.mode && contents_equal(d))
        d.change = DiffChangeKind::PermissionChange;
}

std::string file_path(const git_diff_file& f) { return f.path ? lossy_utf8(f.path) : std::string(); }

std::uint64_t blob_size(git_repository* repo, const git_diff_file& f, const git_diff_file* loaded) {
    // A size of zero may just mean that libgit2 has not filled it in, so the search goes on from
    // the loaded delta to the plain one and then to the blob itself.
    if (loaded && loaded->size) return loaded->size;
    if (f.size) return f.size;
    // The zero id marks a side that does not exist, such as the old side of an added file; there
    // is no blob to look up.
    if (git_oid_is_zero(&f.id)) return 0;
    git_blob* b = nullptr;
    if (git_blob_lookup(&b, repo, &f.id) != 0) {
        git_error_clear();
        return 0;
    }
    BlobPtr blob(b);
    return static_cast<std::uint64_t>(git_blob_rawsize(blob.get()));
}

// Records of a libgit2 tree diff, in delta order.
std::vector<Diff> tree_diff_records(git_repository* repo, git_diff* diff) {
    std::vector<Diff> out;
    size_t n = git_diff_num_deltas(diff);
    for (size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (!delta || delta->status == GIT_DELTA_UNREADABLE) continue;
        Diff d;
        const git_diff_delta* loaded = nullptr;
        git_patch* p = nullptr;
        PatchPtr patch;
        // The binary flag and the line counts are reliable only once the patch has loaded the
        // contents. If no patch can be made, the record is still written, with its counts left
        // null.
        if (git_patch_from_diff(&p, diff, i) == 0 && p) {
            patch.reset(p);
            loaded = git_patch_get_delta(patch.get());
            bool binary = (loaded->flags & GIT_DIFF_FLAG_BINARY) != 0;
            size_t context = 0, add = 0, del = 0;
            if (!binary && git_patch_line_stats(&context, &add, &del, patch.get()) == 0) {
                d.additions = add;
                d.deletions = del;
            }
        }
        // A failed patch is tolerated, so its message must not linger for a later error report.
        git_error_clear();
        std::uint64_t old_size = blob_size(repo, delta->old_file, loaded ? &loaded->old_file : nullptr);
        std::uint64_t new_size = blob_size(repo, delta->new_file, loaded ? &loaded->new_file : nullptr);
        // One side over the size limit is enough to omit both texts. The line test is strict: a
        // sum equal to kMaxInlineDiffLines is still shown. Additions and deletions are set
        // together, so checking one covers reading the other.
        d.content_omitted = old_size > kMaxInlineDiffBytes || new_size > kMaxInlineDiffBytes ||
                            (d.additions && *d.additions + *d.deletions > kMaxInlineDiffLines);
        // An added file gets no old path and a deleted one no new path; the other kinds carry
        // both, even when the names are the same.
        if (delta->status != GIT_DELTA_ADDED) {
            d.old_path = file_path(delta->old_file);
            if (!d.content_omitted)
                d.old_content = load_diff_content(repo, *d.old_path, delta->old_file.id, kMaxInlineDiffBytes, true);
        }
        if (delta->status != GIT_DELTA_DELETED) {
            d.new_path = file_path(delta->new_file);
            if (!d.content_omitted)
                d.new_content = load_diff_content(repo, *d.new_path, delta->new_file.id, kMaxInlineDiffBytes, true);
        }
        // Has to follow the loading above, since it compares the two texts.
        set_change(d, delta);
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<std::string> tree_blob_text(git_repository* repo, git_tree* tree, const std::string& path,
                                          std::uint64_t limit) {
    git_tree_entry* e = nullptr;
    // A path absent from the tree is an ordinary answer here, not an error.
    if (git_tree_entry_bypath(&e, tree, path.c_str()) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeEntryPtr entry(e);
    // Folders and submodules have entries in a tree as well, but no text of their own to show.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    return blob_text(repo, *git_tree_entry_id(entry.get()), limit);
}

// Blob text for the commit view: size and UTF-8 only, nothing from the working folder.
std::optional<std::string> commit_view_text(git_repository* repo, const git_oid& id) {
    if (git_oid_is_zero(&id)) return std::nullopt;
    git_blob* b = nullptr;
    if (git_blob_lookup(&b, repo, &id) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    BlobPtr blob(b);
    auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob.get()));
    if (size > kMaxInlineDiffBytes) return std::nullopt;
    // The view points into the blob's memory and is valid only while blob lives, hence the copy on
    // return.
    std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Which names a status entry has on each side, in the bytes git gave. The permission flag is only
// a possibility: the caller confirms it once both texts are read.
struct WorktreeSides {
    DiffChangeKind change = DiffChangeKind::Modified;
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    bool may_be_permission_change = false;
};

WorktreeSides sides_of(const DiffStatusEntry& e, bool full_view) {
    WorktreeSides s;
    switch (e.change) {
        case DiffStatusChange::Added:
            s.change = DiffChangeKind::Added;
            s.new_path = e.path;
            break;
        case DiffStatusChange::Deleted:
            s.change = DiffChangeKind::Deleted;
            // The only side of a deletion is the old one; the entry's own path serves when no
            // separate old path was given.
            s.old_path = e.old_path ? *e.old_path : e.path;
            break;
        case DiffStatusChange::Renamed:
        case DiffStatusChange::Copied:
            s.change = e.change == DiffStatusChange::Renamed ? DiffChangeKind::Renamed : DiffChangeKind::Copied;
            s.old_path = e.old_path;
            s.new_path = e.path;
            break;
        case DiffStatusChange::Unknown:
            s.change = DiffChangeKind::Modified;
            // With no old path in the entry, the listing reads the old text under the current
            // name, while the full view leaves the old side absent and reads none.
            s.old_path = full_view ? e.old_path : std::optional<std::string>(e.old_path ? *e.old_path : e.path);
            s.new_path = e.path;
            s.may_be_permission_change = true;
            break;
        default:
            s.change = DiffChangeKind::Modified;
            s.old_path = e.old_path ? *e.old_path : e.path;
            s.new_path = e.path;
            s.may_be_permission_change = true;
    }
    return s;
}

// The tree of the commit a worktree's changes are measured from.
TreePtr base_commit_tree(git_repository* repo, const std::string& base_commit) {
    // A malformed id is reported as a git error, but a commit whose tree cannot be read as an
    // invalid repository.
    auto oid = parse_oid(base_commit);
    if (!oid) throw GitServiceError::git(Libgit2Error::make("invalid commit id: " + base_commit));
    auto base = lookup_commit(repo, *oid);
    git_tree* t = nullptr;
    if (int rc = git_commit_tree(&t, base.get()); rc < 0)
        throw GitServiceError::invalid_repository("Failed to find base commit tree: " + Libgit2Error::last(rc).message);
    return TreePtr(t);
}

std::vector<DiffStatusEntry> worktree_status(const GitCli& cli, const WorktreeDiffTarget& target,
                                             const std::optional<std::vector<std::string>>& path_filter) {
    try {
        return cli.diff_status(target.worktree_path, target.base_commit, path_filter);
    } catch (const GitCliError& e) {
        // What git will not stage (a required filter that fails) is its refusal.
        throw GitServiceError::step_failed("git diff failed: ", e);
    }
}

// The trees of a commit's first parent and of the commit; `no_parent` is the
// refusal for a root commit.
std::pair<TreePtr, TreePtr> parent_and_commit_trees(git_repository* repo, const std::string& sha,
                                                    const char* no_parent) {
    auto oid = parse_oid(sha);
    if (!oid) throw GitServiceError::invalid_repository("Invalid commit SHA: " + sha);
    auto commit = lookup_commit(repo, *oid);
    // Checked before the parent is asked for, so that a root commit is refused in the caller's
    // words and not with libgit2's message.
    if (git_commit_parentcount(commit.get()) == 0) throw GitServiceError::invalid_repository(no_parent);
    git_commit* p = nullptr;
    // Parent 0 is the branch that was merged into, so a merge commit shows everything the merge
    // brought in.
    check(git_commit_parent(&p, commit.get(), 0));
    CommitPtr parent(p);
    return {commit_tree(parent.get()), commit_tree(commit.get())};
}

// A name that is not UTF-8 (a Latin-1 file name) is shown with its bad bytes
// replaced, as the tree diffs show it, once its contents have been read by the
// bytes git gave.
void shown_paths(Diff& d) {
    // Call this after the texts are read: a name with replaced bytes no longer finds its file in
    // the tree or the folder.
    if (d.old_path) d.old_path = lossy_utf8(*d.old_path);
    if (d.new_path) d.new_path = lossy_utf8(*d.new_path);
}

// Counts the changed lines; a diff too long to show inline keeps only its counts.
void count_lines(Diff& d, bool omit_long) {
    // An absent side is compared as empty text, so an added or deleted file needs no case of its
    // own.
    auto [add, del] = count_line_changes(d.old_content.value_or(""), d.new_content.value_or(""));
    d.additions = add;
    d.deletions = del;
    // The counts are set before the texts are dropped, so an omitted diff still tells how long it
    // is. Exactly kMaxInlineDiffLines changed lines are kept; one more omits them.
    if (omit_long && add + del > kMaxInlineDiffLines) {
        d.old_content.reset();
        d.new_content.reset();
        d.content_omitted = true;
    }
}

}  // namespace

std::vector<Diff> GitService::get_diffs(const DiffTarget& target,
                                        const std::optional<std::vector<std::string>>& path_filter) const {
    if (const auto* wt = std::get_if<WorktreeDiffTarget>(&target)) {
        // Declared before the tree so that it is destroyed after it: libgit2 objects must not
        // outlive their repository.
        auto repo = open(wt->worktree_path);
        TreePtr tree = base_commit_tree(repo.get(), wt->base_commit);
        const std::vector<DiffStatusEntry> entries = worktree_status(cli_, *wt, path_filter);
        std::vector<Diff> out;
        for (const auto& e : entries) {
            auto s = sides_of(e, false);
            Diff d;
            d.old_path = s.old_path;
            d.new_path = s.new_path;
            if (d.old_path) d.old_content = tree_blob_text(repo.get(), tree.get(), *d.old_path, kMaxInlineDiffBytes);
            if (d.new_path) d.new_content = worktree_file_text(repo.get(), *d.new_path, kMaxInlineDiffBytes);
            count_lines(d, true);
            d.change = s.change;
            // Runs after count_lines, which may have dropped the texts; a record without them
            // keeps the kind given by sides_of.
            if (s.may_be_permission_change && contents_equal(d)) d.change = DiffChangeKind::PermissionChange;
            shown_paths(d);
            out.push_back(std::move(d));
        }
        return out;
    }

    // The repository comes first here as well, so that the trees are released before it is closed.
    RepoPtr repo;
    TreePtr old_tree, new_tree;
    if (const auto* br = std::get_if<BranchDiffTarget>(&target)) {
        repo = open(br->repo_path);
        auto base_ref = find_branch(repo.get(), br->base_branch);
        auto branch_ref = find_branch(repo.get(), br->branch_name);
        auto base = peel_to_commit(base_ref.get());
        auto tip = peel_to_commit(branch_ref.get());
        // Empties the last error, so that a message found after the merge base search belongs to
        // that search.
        git_error_clear();
        std::optional<git_oid> mb;
        std::string why = "no merge base found";
        try {
            mb = merge_base(repo.get(), *git_commit_id(base.get()), *git_commit_id(tip.get()));
            // The search can fail in two ways, by returning nothing or by throwing; both end in
            // the one refusal below, with the best reason at hand.
            if (!mb && git_error_last()) why = git_error_last()->message;
        } catch (const GitServiceError& e) {
            why = e.text();
        }
        if (!mb)
            throw GitServiceError::invalid_repository(fmt::format("Failed to find merge base between {} and {}: {}",
                                                                  br->base_branch, br->branch_name, why));
        // Comparing from the merge base leaves out what the base branch gained since. With history
        // A-B-C on the base and A-B-D on the branch, the diff runs from B to D and C does not
        // appear.
        auto mb_commit = lookup_commit(repo.get(), *mb);
        old_tree = commit_tree(mb_commit.get());
        new_tree = commit_tree(tip.get());
    } else {
        // Takes whatever is left of the variant. A new kind of target would make std::get throw
        // here until it has a branch of its own.
        const auto& c = std::get<CommitDiffTarget>(target);
        repo = open(c.repo_path);
        std::tie(old_tree, new_tree) = parent_and_commit_trees(
            repo.get(), c.commit_sha, "Commit has no parent; cannot diff a squash merge without a baseline");
    }

    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Without this flag libgit2 reports a file that became a symbolic link as a deletion and an
    // addition, two records instead of one.
    opts.flags |= GIT_DIFF_INCLUDE_TYPECHANGE;
    Pathspec spec(path_filter);
    spec.apply(opts);
    auto diff = tree_diff(repo.get(), old_tree.get(), new_tree.get(), &opts);
    // With null options libgit2 follows the repository's diff.renames setting. It pairs only the
    // deltas the path filter let through, so a rename with one name outside the filter stays an
    // addition or a deletion.
    check(git_diff_find_similar(diff.get(), nullptr));
    return tree_diff_records(repo.get(), diff.get());
}

std::vector<Diff> GitService::get_commit_diff(const fs::path& repo_path, const std::string& sha) const {
    auto repo = open(repo_path);
    auto oid = parse_oid(sha);
    if (!oid) throw GitServiceError::invalid_repository("Invalid commit SHA: " + sha);
    auto commit = lookup_commit(repo.get(), *oid);
    // Stays null for a root commit, where the diffs by target refuse instead; every file then
    // appears as added.
    TreePtr old_tree;
    if (git_commit_parentcount(commit.get()) > 0) {
        git_commit* p = nullptr;
        check(git_commit_parent(&p, commit.get(), 0));
        CommitPtr parent(p);
        old_tree = commit_tree(parent.get());
    }
    auto new_tree = commit_tree(commit.get());
    auto diff = tree_diff(repo.get(), old_tree.get(), new_tree.get(), nullptr);
    git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
    // Asks for renames outright, so this view does not depend on the repository's diff.renames
    // setting.
    find.flags = GIT_DIFF_FIND_RENAMES;
    check(git_diff_find_similar(diff.get(), &find));

    std::vector<Diff> out;
    size_t n = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (!delta) continue;
        Diff d;
        // The new path is set for deleted files too, falling back to the old name, so that each
        // record of this view has a name there.
        std::string new_path = delta->new_file.path ? file_path(delta->new_file) : file_path(delta->old_file);
        std::string old_path = file_path(delta->old_file);
        d.new_path = new_path;
        // Given only when the name changed: a rename from a.txt to b.txt has both, while an edit
        // of a.txt has a null old path.
        if (delta->old_file.path && old_path != new_path) d.old_path = old_path;

        // Before the contents are loaded these flags may not be set yet, so a file that does not
        // look binary is checked again through its patch below.
        bool binary = (delta->flags & GIT_DIFF_FLAG_BINARY) || (delta->old_file.flags & GIT_DIFF_FLAG_BINARY) ||
                      (delta->new_file.flags & GIT_DIFF_FLAG_BINARY);
        if (!binary) {
            git_patch* p = nullptr;
            if (git_patch_from_diff(&p, diff.get(), i) == 0 && p) {
                PatchPtr patch(p);
                const git_diff_delta* loaded = git_patch_get_delta(patch.get());
                binary = (loaded->flags & GIT_DIFF_FLAG_BINARY) || (loaded->old_file.flags & GIT_DIFF_FLAG_BINARY) ||
                         (loaded->new_file.flags & GIT_DIFF_FLAG_BINARY);
            }
            git_error_clear();
        }
        if (binary) {
            // Binary files keep null counts as well as null texts, unlike long text files, which
            // keep their counts.
            d.content_omitted = true;
        } else {
            d.old_content = commit_view_text(repo.get(), delta->old_file.id);
            d.new_content = commit_view_text(repo.get(), delta->new_file.id);
            count_lines(d, true);
        }
        // Taken from the delta alone, without set_change, so a change of mode only is shown as
        // modified in this view.
        d.change = change_of(delta->status);
        if (delta->status == GIT_DELTA_UNTRACKED) d.change = DiffChangeKind::Modified;
        out.push_back(std::move(d));
    }
    return out;
}

std::string GitService::diff_path(const Diff& diff) {
    // The new name wins, so a renamed file goes by its current name; a deletion that has only an
    // old path falls back to that. With neither, the result is empty.
    if (diff.new_path) return *diff.new_path;
    if (diff.old_path) return *diff.old_path;
    return {};
}

std::optional<Diff> GitService::diff_single_path(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                                 const std::string& path) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags |= GIT_DIFF_INCLUDE_TYPECHANGE;
    Pathspec spec(std::vector<std::string>{path});
    spec.apply(opts);
    auto diff = tree_diff(repo, old_tree, new_tree, &opts);
    check(git_diff_find_similar(diff.get(), nullptr));
    size_t n = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (!delta || delta->status == GIT_DELTA_UNREADABLE) continue;
        Diff d;
        // Both names are taken as the delta has them, so an added file can carry an old path here,
        // where tree_diff_records leaves it out. Its old text is still not read.
        if (delta->old_file.path) d.old_path = file_path(delta->old_file);
        if (delta->new_file.path) d.new_path = file_path(delta->new_file);
        if (delta->status != GIT_DELTA_ADDED && d.old_path)
            d.old_content = load_diff_content(repo, *d.old_path, delta->old_file.id, kMaxFullDiffBytes, false);
        if (delta->status != GIT_DELTA_DELETED && d.new_path)
            d.new_content = load_diff_content(repo, *d.new_path, delta->new_file.id, kMaxFullDiffBytes, false);
        // No line limit applies: the full view keeps texts of any line count that
        // load_diff_content returned under kMaxFullDiffBytes.
        count_lines(d, false);
        set_change(d, delta);
        // The first readable delta answers the call; further matches of the path are not looked
        // at.
        return d;
    }
    return std::nullopt;
}

std::optional<Diff> GitService::get_file_diff_full(const DiffTarget& target, const std::string& path) const {
    if (const auto* wt = std::get_if<WorktreeDiffTarget>(&target)) {
        auto repo = open(wt->worktree_path);
        TreePtr tree = base_commit_tree(repo.get(), wt->base_commit);
        // The whole listing, not one path: a pathspec of one name would hide the
        // other side of a rename, and the private index is staged in full anyway.
        const std::vector<DiffStatusEntry> entries = worktree_status(cli_, *wt, std::nullopt);
        // Asked for by the raw name or by the name as the listing shows it.
        auto names = [&](const std::optional<std::string>& p) { return p && (*p == path || lossy_utf8(*p) == path); };
        // Either name finds the entry, so a renamed file can be asked for by its old name too.
        // With several matches, the first in git's order is taken.
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const DiffStatusEntry& e) { return names(e.path) || names(e.old_path); });
        // No entry means that the file did not change against the base commit, which is an empty
        // answer and not an error.
        if (it == entries.end()) return std::nullopt;
        auto s = sides_of(*it, true);
        Diff d;
        d.old_path = s.old_path;
        d.new_path = s.new_path;
        if (d.old_path) d.old_content = tree_blob_text(repo.get(), tree.get(), *d.old_path, kMaxFullDiffBytes);
        if (d.new_path) d.new_content = worktree_file_text(repo.get(), *d.new_path, kMaxFullDiffBytes);
        // Keeps both texts whatever the count, so equal contents can still be recognised below.
        count_lines(d, false);
        d.change = s.change;
        if (s.may_be_permission_change && contents_equal(d)) d.change = DiffChangeKind::PermissionChange;
        shown_paths(d);
        return d;
    }

    RepoPtr repo;
    TreePtr old_tree, new_tree;
    if (const auto* br = std::get_if<BranchDiffTarget>(&target)) {
        repo = open(br->repo_path);
        auto base_ref = find_branch(repo.get(), br->base_branch);
        auto branch_ref = find_branch(repo.get(), br->branch_name);
        auto base = peel_to_commit(base_ref.get());
        auto tip = peel_to_commit(branch_ref.get());
        auto mb = merge_base(repo.get(), *git_commit_id(base.get()), *git_commit_id(tip.get()));
        if (!mb) {
            const git_error* e = git_error_last();
            // Here a missing merge base is a git error with the not-found code, while get_diffs
            // reports it as an invalid repository naming both branches.
            throw GitServiceError::git(Libgit2Error::make(e ? e->message : "no merge base found", GIT_ENOTFOUND));
        }
        auto mb_commit = lookup_commit(repo.get(), *mb);
        old_tree = commit_tree(mb_commit.get());
        new_tree = commit_tree(tip.get());
    } else {
        const auto& c = std::get<CommitDiffTarget>(target);
        repo = open(c.repo_path);
        std::tie(old_tree, new_tree) =
            parent_and_commit_trees(repo.get(), c.commit_sha, "Commit has no parent; cannot diff without a baseline");
    }
    // Returns nothing when no readable change between the two trees matches the path.
    return diff_single_path(repo.get(), old_tree.get(), new_tree.get(), path);
}

}  // namespace orvanta::services
