// GitService operations that run the git program in a worktree: status,
// staging and commits; merge, rebase and conflicts; push and pull.

#include <fmt/format.h>

#include "services/git.hpp"
#include "services/git/internal.hpp"
#include "services/git/process.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using namespace git;

namespace {

GitServiceError step_failed(const char* prefix, const GitCliError& e) { return GitServiceError::step_failed(prefix, e); }

// Any GitCliError counts as "no such ref", so a git that fails for another reason also reads as
// absent here.
bool ref_exists(const GitCli& cli, const fs::path& worktree, const char* ref) {
    try {
        cli.git(worktree, {"rev-parse", "--verify", ref});
        return true;
    } catch (const GitCliError&) {
        return false;
    }
}

// Without a newline find gives npos and the whole text is taken; "a\r\nb" gives "a".
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Never fails: a HEAD that cannot be resolved, as in a repository without commits, or a name that
// is not valid UTF-8 gives the fallback. The recorded libgit2 error is cleared so that a later
// failure is not described with it.
std::string head_shorthand_or(git_repository* repo, const std::string& fallback) {
    git_reference* h = nullptr;
    if (git_repository_head(&h, repo) != 0) {
        git_error_clear();
        return fallback;
    }
    RefPtr head(h);
    const char* s = git_reference_shorthand(head.get());
    return s && is_valid_utf8(s) ? std::string(s) : fallback;
}

// Whether merging `task` into `base` would change nothing: the base already holds
// what the branch brings since their common ancestor (an empty commit, or changes
// merged by other means). A conflicted merge is no such case.
bool base_holds_branch(git_repository* repo, git_commit* base, git_commit* task) {
    // Histories without a common ancestor cannot be compared this way and count as not held, which
    // leaves the decision to the merge itself.
    git_oid ancestor_id;
    if (git_merge_base(&ancestor_id, repo, git_commit_id(base), git_commit_id(task)) != 0) {
        git_error_clear();
        return false;
    }
    git_commit* a = nullptr;
    check(git_commit_lookup(&a, repo, &ancestor_id));
    // Each raw pointer gets its owner before the next call that can fail, so leaving early by an
    // exception still frees what was obtained.
    const CommitPtr ancestor(a);
    git_tree *ancestor_tree = nullptr, *base_tree = nullptr, *task_tree = nullptr;
    check(git_commit_tree(&ancestor_tree, ancestor.get()));
    const TreePtr ancestor_owner(ancestor_tree);
    check(git_commit_tree(&base_tree, base));
    const TreePtr base_owner(base_tree);
    check(git_commit_tree(&task_tree, task));
    const TreePtr task_owner(task_tree);
    // The branch's tip has the same content as the ancestor, for instance after a commit and its
    // revert: there is nothing to bring and no merge to compute.
    if (git_oid_equal(git_tree_id(task_tree), git_tree_id(ancestor_tree))) return true;
    git_index* i = nullptr;
    check(git_merge_trees(&i, repo, ancestor_tree, base_tree, task_tree, nullptr));
    const IndexPtr merged(i);
    // This has to come before the tree is written: libgit2 cannot write a tree from an index that
    // holds conflicts.
    if (git_index_has_conflicts(merged.get())) return false;
    git_oid merged_tree;
    // The tree is written only to obtain its id. Equal ids mean equal content, so a merge result
    // with the base's own tree id adds nothing to the base.
    check(git_index_write_tree_to(&merged_tree, merged.get(), repo));
    return git_oid_equal(&merged_tree, git_tree_id(base_tree));
}

// The paths come from outside: one that leads out of the worktree or into its git
// folder is refused in our words before git sees it; git refuses the rest (beyond
// a link, ignored, matching nothing) in its own.
std::vector<std::string> confined_pathspecs(const std::vector<std::string>& paths) {
    // The result has one entry for each path, in the same order; stage_files pairs the two lists
    // by index. One refused path throws and gives up the whole list.
    std::vector<std::string> pathspecs;
    for (const auto& p : paths) {
        std::vector<std::string> parts;
        try {
            parts = ConfinedDir::components(p);
        } catch (const InvalidPathComponent& e) {
            throw WorktreePathRefused(e.what());
        }
        if (ConfinedDir::reaches_git_dir(parts)) throw WorktreeGitDirRefused(p);
        std::string spec;
        // The parts "src" and "a.cpp" become "src/a.cpp". A path that leaves no parts stands for
        // the worktree itself and becomes ".", since git does not accept an empty pathspec.
        for (const auto& part : parts) spec += (spec.empty() ? "" : "/") + part;
        pathspecs.push_back(spec.empty() ? "." : spec);
    }
    return pathspecs;
}

}  // namespace

// Status, staging and commits

bool GitService::has_changes(const fs::path& worktree) const {
    try {
        // Untracked entries count as changes here, while check_worktree_clean asks for tracked
        // changes only; a worktree can therefore pass that check and still have changes.
        return !cli_.get_worktree_status(worktree).entries.empty();
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
}

// Returns silently when clean and otherwise throws WorktreeDirty with the branch and the files,
// joined as "a.txt, b.txt". An entry with an original path, such as a rename, is listed under that
// older name.
void GitService::check_worktree_clean(const fs::path& worktree) const {
    WorktreeStatus status;
    try {
        status = cli_.get_tracked_changes(worktree);
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
    if (status.entries.empty()) return;
    std::string files;
    for (const auto& e : status.entries) {
        files += files.empty() ? "" : ", ";
        files += lossy_utf8(e.orig_path ? *e.orig_path : e.path);
    }
    // The repository is opened only on the dirty path, as it serves just to name the branch in the
    // error.
    auto repo = open(worktree);
    throw GitServiceError::worktree_dirty(head_shorthand_or(repo.get(), "unknown branch"), files);
}

// Only WorktreeDirty turns into false. A status that could not be read is passed on, so that a
// failing git is not mistaken for a worktree with changes.
bool GitService::is_worktree_clean(const fs::path& worktree) const {
    try {
        check_worktree_clean(worktree);
        return true;
    } catch (const GitServiceError& e) {
        if (e.kind() == GitServiceError::Kind::WorktreeDirty) return false;
        throw;
    }
}

// The order of the pair matters to callers, as both halves have the same type: uncommitted tracked
// changes first, untracked files second.
std::pair<std::size_t, std::size_t> GitService::get_worktree_change_counts(const fs::path& worktree) const {
    try {
        auto st = cli_.get_worktree_status(worktree);
        return {st.uncommitted_tracked, st.untracked};
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
}

// All paths are checked before the first is added, so a refused path leaves the index untouched. A
// path that git itself refuses stops the loop with the earlier ones already staged. The error
// names the path as the caller wrote it, not its rebuilt pathspec.
void GitService::stage_files(const fs::path& worktree, const std::vector<std::string>& paths) const {
    if (paths.empty()) return;
    const auto pathspecs = confined_pathspecs(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        try {
            cli_.add_path(worktree, pathspecs[i]);
        } catch (const GitCliError& e) {
            throw GitServiceError::step_failed(fmt::format("git add failed for {}: ", paths[i]), e);
        }
    }
}

// Commits everything that changed, and returns false, not an error, when there is nothing to
// commit. Status is read first, then the staging is checked on its own, because git fails on a
// commit without changes.
bool GitService::commit(const fs::path& worktree, const std::string& message) const {
    WorktreeStatus status;
    try {
        status = cli_.get_worktree_status(worktree);
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
    if (status.entries.empty()) {
        git_log()->debug("No changes to commit!");
        return false;
    }
    // A repository the agent made inside the worktree stays out of the commit (git
    // lists it as one "dir/" entry); when nothing else changed there is nothing to
    // commit.
    std::vector<std::string> nested;
    for (const auto& e : status.entries) {
        if (e.is_untracked && !e.path.empty() && e.path.back() == '/') nested.push_back(e.path);
    }
    // Equal counts mean that every entry is a nested repository. With a.txt and sub/ changed the
    // counts are 1 and 2, and the commit goes on with sub/ left out.
    if (nested.size() == status.entries.size()) {
        git_log()->debug("No changes to commit besides nested repositories");
        return false;
    }
    try {
        cli_.add_all(worktree, nested);
        // What status shows may stage as nothing (a submodule's own changes).
        if (!cli_.has_staged_changes(worktree)) {
            git_log()->debug("No changes to commit!");
            return false;
        }
    } catch (const GitCliError& e) {
        throw step_failed("git add failed: ", e);
    }
    // Reached only once something is staged. It precedes the commit because git refuses to commit
    // without an author identity.
    ensure_cli_commit_identity(worktree);
    try {
        cli_.commit(worktree, message);
    } catch (const GitCliError& e) {
        throw step_failed("git commit failed: ", e);
    }
    return true;
}

std::vector<std::string> GitService::nested_repositories(const fs::path& worktree) const {
    try {
        return cli_.nested_repositories(worktree);
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
}

// Commits the named paths alone: the index first goes back to HEAD, so that whatever was staged
// earlier stays out, and then just these paths are added. An empty list returns before the reset
// and leaves the index as it was. The working files are not touched by the reset.
bool GitService::commit_with_files(const fs::path& worktree, const std::string& message,
                                   const std::vector<std::string>& paths) const {
    if (paths.empty()) return false;
    try {
        if (cli_.get_worktree_status(worktree).entries.empty()) {
            git_log()->debug("No changes to commit!");
            return false;
        }
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
    // Mid-rebase or mid-merge, the conflicts not yet resolved keep their unmerged
    // entries: a reset would erase them, and with them the conflict state the
    // branch status shows and the abort relies on.
    std::vector<std::string> unmerged;
    try {
        unmerged = cli_.get_conflicted_files(worktree);
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
    // Without conflicts no path follows "--" and the whole index is reset. With a conflict in
    // a.txt the arguments end in ". :(exclude,literal)a.txt", which resets all but that file;
    // "literal" keeps characters such as * in a file name from acting as a pattern.
    std::vector<std::string> reset{"reset", "-q", "HEAD", "--"};
    if (!unmerged.empty()) {
        reset.push_back(".");
        for (const auto& path : unmerged) reset.push_back(":(exclude,literal)" + path);
    }
    try {
        cli_.git(worktree, reset);
    } catch (const GitCliError& e) {
        throw step_failed("git reset failed: ", e);
    }
    stage_files(worktree, paths);
    // The conflicts the paths did not resolve stay unmerged; a commit of the whole
    // index would be refused for them, so the commit takes the named paths alone,
    // as "git commit -- <paths>" does.
    std::vector<std::string> only;
    try {
        // Asked again because staging a conflicted path resolves it. When no conflict is left the
        // list stays empty and the commit takes the whole index, which after the reset differs
        // from HEAD only by the named paths.
        if (!unmerged.empty() && !cli_.get_conflicted_files(worktree).empty()) only = confined_pathspecs(paths);
    } catch (const GitCliError& e) {
        throw step_failed("git status failed: ", e);
    }
    // Named paths that only hold what HEAD holds leave nothing to commit.
    try {
        if (!cli_.has_staged_changes(worktree, only)) {
            git_log()->debug("No changes to commit!");
            return false;
        }
    } catch (const GitCliError& e) {
        throw step_failed("git diff --cached failed: ", e);
    }
    ensure_cli_commit_identity(worktree);
    try {
        cli_.commit(worktree, message, only);
    } catch (const GitCliError& e) {
        throw step_failed("git commit failed: ", e);
    }
    return true;
}

// A hard reset discards uncommitted changes to tracked files, so a dirty worktree is refused
// unless force is set.
void GitService::reset_worktree_to_commit(const fs::path& worktree, const std::string& sha, bool force) const {
    auto repo = open(worktree);
    if (!force) check_worktree_clean(worktree);
    // The revision comes from the caller and becomes an argument of git, so its form is checked
    // first. The "--" after it makes git read it as a revision and not as a file name.
    if (!GitCli::is_safe_revision(sha)) throw GitServiceError::invalid_repository("Invalid commit SHA: " + sha);
    try {
        cli_.git(worktree, {"reset", "--hard", sha, "--"});
    } catch (const GitCliError& e) {
        throw step_failed("git reset --hard failed: ", e);
    }
    // The command fails in a worktree that is not sparse, which is no failure of the reset; its
    // error is therefore dropped.
    try {
        cli_.git(worktree, {"sparse-checkout", "reapply"});
    } catch (const GitCliError&) {
    }
}

// Merge, rebase and conflicts

std::string GitService::merge_changes(const fs::path& repo_path, const fs::path& worktree,
                                      const std::string& task_branch, const std::string& base_branch,
                                      const std::string& message) const {
    // Squashes the task branch into the base in one of two ways: with the git program where a
    // worktree has the base checked out, so that its files and index follow, or else with libgit2
    // alone. Either way the task branch is then moved to the squash commit, and that commit's id
    // is returned.
    auto task_repo = open(worktree);
    auto main_repo = open(repo_path);
    // Both counts are seen from the task branch. With ahead 2 and behind 0 the merge can go on;
    // with ahead 2 and behind 1 it is refused below, unless the base already holds the content,
    // which is reported first.
    auto [ahead, behind] = get_branch_status(repo_path, task_branch, base_branch);
    // A branch merged before points at its squash commit on the target: a second
    // merge would make an empty commit, which git refuses with a bare error.
    if (ahead == 0) throw GitServiceError::nothing_to_merge(task_branch, base_branch);
    {
        auto task_commit = peel_to_commit(find_branch(main_repo.get(), task_branch).get());
        auto base_commit = peel_to_commit(find_branch(main_repo.get(), base_branch).get());
        // A squash of no change would be an empty commit, which git refuses with a bare error.
        if (base_holds_branch(main_repo.get(), base_commit.get(), task_commit.get()))
            throw GitServiceError::nothing_to_merge(task_branch, base_branch);
    }
    if (behind > 0)
        throw GitServiceError::branches_diverged(fmt::format(
            "Cannot merge: base branch '{}' is {} commits ahead of task branch '{}'. The base branch has moved "
            "forward since the task was created.",
            base_branch, behind, task_branch));

    std::vector<WorktreeEntry> worktrees;
    try {
        worktrees = cli_.list_worktrees(repo_path);
    } catch (const GitCliError& e) {
        throw step_failed("git worktree list failed: ", e);
    }
    // An entry without a branch, such as a detached worktree, cannot match.
    auto it = std::find_if(worktrees.begin(), worktrees.end(),
                           [&](const WorktreeEntry& w) { return w.branch && *w.branch == base_branch; });
    if (it != worktrees.end()) {
        const fs::path base_worktree = it->path;
        bool staged = false;
        try {
            staged = cli_.has_staged_changes(base_worktree);
        } catch (const GitCliError& e) {
            throw step_failed("git diff --cached failed: ", e);
        }
        // A commit takes what the index holds, so changes already staged in the base worktree
        // could end up in the squash commit. Only staged changes are looked at here.
        if (staged) throw GitServiceError::worktree_dirty(base_branch, "staged changes present");
        // The commit is made in the base's worktree, not in the task's, so the identity is needed
        // there.
        ensure_cli_commit_identity(base_worktree);
        std::string commit_id;
        try {
            commit_id = cli_.merge_squash_commit(base_worktree, base_branch, task_branch, message);
        } catch (const GitCliError& e) {
            throw step_failed("CLI merge failed: ", e);
        }
        try {
            // Comes last because it needs the id of the new commit. A failure here is reported
            // with the squash commit already made.
            cli_.update_ref(repo_path, "refs/heads/" + task_branch, commit_id);
        } catch (const GitCliError& e) {
            throw step_failed("git update-ref failed: ", e);
        }
        return commit_id;
    }

    // No worktree has the base checked out, so there are no files or index to update. A linked
    // worktree shares objects and branches with its main repository, which is why a commit made
    // through task_repo can be referred to through main_repo below.
    auto task_ref = find_branch(task_repo.get(), task_branch);
    auto base_ref = find_branch(task_repo.get(), base_branch);
    auto task_commit = peel_to_commit(task_ref.get());
    auto base_commit = peel_to_commit(base_ref.get());
    auto sig = commit_signature(task_repo.get());
    auto commit_id =
        squash_merge_commit(task_repo.get(), base_commit.get(), task_commit.get(), sig.get(), message, base_branch);
    auto oid = parse_oid(commit_id);
    git_reference* r = nullptr;
    std::string ref_name = "refs/heads/" + task_branch;
    // The 1 forces the update: the task branch already exists, and without it libgit2 would refuse
    // to replace the reference. The text goes into the reflog.
    check(git_reference_create(&r, main_repo.get(), ref_name.c_str(), &*oid, 1,
                               "Reset task branch after squash merge"));
    git_reference_free(r);
    return commit_id;
}

// Replays the branch's commits since old_base onto the new base and returns the id of the
// resulting HEAD. All refusals (a running rebase, a dirty worktree, a missing token) come before
// git rebase starts; after that, a conflict leaves the rebase stopped for the caller to continue
// or abort.
std::string GitService::rebase_branch(const fs::path& repo_path, const fs::path& worktree,
                                      const std::optional<std::string>& new_base, const std::string& old_base,
                                      const std::optional<std::string>& token) const {
    auto task_repo = open(worktree);
    auto main_repo = open(repo_path);
    // A rebase that stopped is said as such, before its conflicts count as changes.
    bool in_progress = false;
    // A state check that fails counts as "no rebase": the steps below still run and report a real
    // problem themselves.
    try {
        in_progress = cli_.is_rebase_in_progress(worktree);
    } catch (const GitCliError&) {
    }
    if (in_progress) throw GitServiceError::rebase_in_progress();
    check_worktree_clean(worktree);

    // Without a new base the branch checked out in the main repository is used, or "main" when its
    // HEAD gives no name.
    std::string base = new_base ? *new_base : head_shorthand_or(main_repo.get(), "main");
    auto base_ref = find_branch(main_repo.get(), base);
    if (git_reference_is_remote(base_ref.get())) {
        // Only a remote base needs the network, so a local one works without a token.
        if (!token || token->empty()) throw GitServiceError::token_unavailable();
        auto remote = get_remote_from_branch_ref(main_repo.get(), base_ref.get());
        // The remote-tracking name is "<remote>/<branch>"; fetch just that branch.
        const char* rn = git_remote_name(remote.get());
        std::string remote_name = rn ? rn : default_remote_name(main_repo.get());
        std::string remote_branch = base;
        // The rfind at position 0 tests for a prefix. With remote "origin" the base
        // "origin/feature/x" loses 7 characters and gives "feature/x"; a name without the prefix
        // stays as it is.
        if (remote_branch.rfind(remote_name + "/", 0) == 0) remote_branch = remote_branch.substr(remote_name.size() + 1);
        // The fetch comes before the rebase, which would otherwise start from the remote's state
        // as it was last fetched.
        fetch_branch_from_remote(main_repo.get(), *token, remote.get(), remote_branch);
    }
    ensure_cli_commit_identity(worktree);

    try {
        cli_.rebase_onto(worktree, base, old_base);
    } catch (const GitCliError& e) {
        // A rebase found running only now gives the same error as the check above. Of the rest,
        // only a command that ran and failed can be a conflict, so other kinds are passed on
        // before the text is searched.
        if (e.kind() == GitCliError::Kind::RebaseInProgress) throw GitServiceError::rebase_in_progress();
        if (e.kind() != GitCliError::Kind::CommandFailed) throw step_failed("git rebase failed: ", e);
        const std::string& text = e.text();
        const std::string lower = utils::text::ascii_lower(text);
        // Git has no exit code of its own for conflicts in a rebase, so its output decides. The
        // first two phrases are matched with their case, the third in lower case.
        bool conflict = text.find("could not apply") != std::string::npos ||
                        text.find("CONFLICT") != std::string::npos ||
                        lower.find("resolve all conflicts") != std::string::npos;
        if (!conflict) throw GitServiceError::invalid_repository("Rebase failed: " + first_line(text));

        std::string branch_name = "(unknown)";
        {
            auto repo = open(worktree);
            branch_name = head_shorthand_or(repo.get(), "(unknown)");
        }
        std::vector<std::string> files;
        // The list only enriches the message: if it cannot be read, the conflict is still
        // reported, without file names.
        try {
            files = cli_.get_conflicted_files(worktree);
        } catch (const GitCliError&) {
        }
        std::string files_part;
        auto join = [](const std::vector<std::string>& v, size_t n) {
            std::string out;
            for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + v[i];
            return out;
        };
        // Up to 10 files are all listed; with 12 the message says "showing 10 of 12" and names the
        // first 10. An empty list adds nothing.
        if (!files.empty() && files.size() <= 10) {
            files_part = fmt::format(" Conflicted files: {}.", join(files, files.size()));
        } else if (files.size() > 10) {
            files_part = fmt::format(" Conflicted files (showing {} of {}): {}.", 10, files.size(), join(files, 10));
        }
        throw GitServiceError::merge_conflicts(
            fmt::format("Rebase encountered merge conflicts while rebasing '{}' onto '{}'.{} Resolve conflicts and "
                        "then continue or abort.",
                        branch_name, base, files_part));
    }
    // The git program has moved HEAD since the earlier handles were opened, so the new tip is read
    // through a fresh one.
    auto repo = open(worktree);
    git_reference* h = nullptr;
    check(git_repository_head(&h, repo.get()));
    RefPtr head(h);
    auto commit = peel_to_commit(head.get());
    return oid_hex(*git_commit_id(commit.get()));
}

// Does nothing when no rebase is running, so it can be called without checking first. The abort
// puts the branch back where it was before the rebase.
void GitService::abort_rebase(const fs::path& worktree) const {
    try {
        if (!cli_.is_rebase_in_progress(worktree)) return;
        cli_.git(worktree, {"rebase", "--abort"});
    } catch (const GitCliError& e) {
        throw step_failed("git rebase --abort failed: ", e);
    }
}

// Ends whichever operation is stopped in the worktree, and returns silently when none is found.
// The rebase is looked for first, as in detect_conflict_op, so that both agree on the operation;
// if that check fails, the others are still tried.
void GitService::abort_conflicts(const fs::path& worktree) const {
    bool rebase = false;
    try {
        rebase = cli_.is_rebase_in_progress(worktree);
    } catch (const GitCliError&) {
    }
    if (rebase) {
        std::vector<std::string> files;
        bool listed = false;
        try {
            files = get_conflicted_files(worktree);
            listed = true;
        } catch (const GitServiceError&) {
        }
        // Only a rebase with conflicts known to be open is rolled back. With none left, or when
        // the list could not be read, "--quit" below drops the rebase state but leaves HEAD and
        // the files where they are.
        if (listed && !files.empty()) {
            abort_rebase(worktree);
            return;
        }
        try {
            // The state is read again because the rebase may have ended since the first check, and
            // "--quit" fails when there is none.
            if (!cli_.is_rebase_in_progress(worktree)) return;
            cli_.git(worktree, {"rebase", "--quit"});
        } catch (const GitCliError& e) {
            throw step_failed("git rebase --quit failed: ", e);
        }
        return;
    }
    // Git keeps these refs while the matching operation is unfinished. At most one branch of this
    // chain runs, so one call ends one operation.
    if (ref_exists(cli_, worktree, "MERGE_HEAD")) {
        try {
            cli_.abort_merge(worktree);
        } catch (const GitCliError& e) {
            throw step_failed("git merge --abort failed: ", e);
        }
    } else if (ref_exists(cli_, worktree, "CHERRY_PICK_HEAD")) {
        try {
            cli_.abort_cherry_pick(worktree);
        } catch (const GitCliError& e) {
            throw step_failed("git cherry-pick --abort failed: ", e);
        }
    } else if (ref_exists(cli_, worktree, "REVERT_HEAD")) {
        try {
            cli_.abort_revert(worktree);
        } catch (const GitCliError& e) {
            throw step_failed("git revert --abort failed: ", e);
        }
    }
}

// Names the unfinished operation, whether or not files are still in conflict; nullopt means none
// was found. A rebase can stop with MERGE_HEAD or CHERRY_PICK_HEAD set by its current step, so
// asking for those first could name the wrong operation.
std::optional<ConflictOp> GitService::detect_conflict_op(const fs::path& worktree) const {
    try {
        if (cli_.is_rebase_in_progress(worktree)) return ConflictOp::Rebase;
    } catch (const GitCliError&) {
    }
    if (ref_exists(cli_, worktree, "MERGE_HEAD")) return ConflictOp::Merge;
    if (ref_exists(cli_, worktree, "CHERRY_PICK_HEAD")) return ConflictOp::CherryPick;
    if (ref_exists(cli_, worktree, "REVERT_HEAD")) return ConflictOp::Revert;
    return std::nullopt;
}

std::vector<std::string> GitService::get_conflicted_files(const fs::path& worktree) const {
    try {
        return cli_.get_conflicted_files(worktree);
    } catch (const GitCliError& e) {
        throw step_failed("git diff for conflicts failed: ", e);
    }
}

// Here a failed check is thrown, while detect_conflict_op and abort_conflicts take it as "no
// rebase".
bool GitService::is_rebase_in_progress(const fs::path& worktree) const {
    try {
        return cli_.is_rebase_in_progress(worktree);
    } catch (const GitCliError& e) {
        throw step_failed("git rebase state check failed: ", e);
    }
}

// Authenticated push and pull

void GitService::push_to_github(const fs::path& worktree, const std::string& branch, const std::string& token) const {
    // Pushes the branch, then records the result locally: first the tracking reference, then the
    // upstream setting. A dirty worktree is refused at the start, since a push sends commits only
    // and the changes would be left behind.
    auto repo = open(worktree);
    check_worktree_clean(worktree);
    std::string remote_name = default_remote_name(repo.get());
    git_remote* r = nullptr;
    check(git_remote_lookup(&r, repo.get(), remote_name.c_str()));
    RemotePtr remote(r);
    const char* url = git_remote_url(remote.get());
    if (!url) throw GitServiceError::invalid_repository("Remote has no URL");
    // The token is used over HTTPS, so the address is converted for this push; the remote's
    // configured URL is not changed here.
    std::string https = convert_to_https_url(url);
    try {
        cli_.push_with_token(worktree, https, branch, token);
    } catch (const GitCliError& e) {
        git_log()->error("Push to GitHub failed: {}", e.what());
        throw GitServiceError::git_cli(e);
    }
    auto ref = find_branch(repo.get(), branch);
    if (git_reference_is_branch(ref.get())) {
        // The target is null for a symbolic reference, which has no commit id of its own to
        // record.
        if (const git_oid* target = git_reference_target(ref.get())) {
            // With remote "origin" and branch "x" this is "refs/remotes/origin/x". It is set to
            // the local tip, which is what was just pushed, and the forced create below replaces
            // an older value.
            std::string tracking = fmt::format("refs/remotes/{}/{}", remote_name, branch);
            git_reference* t = nullptr;
            check(git_reference_create(&t, repo.get(), tracking.c_str(), target, 1, "update remote tracking branch"));
            git_reference_free(t);
        }
        std::string upstream = fmt::format("{}/{}", remote_name, branch);
        // Has to follow the creation of the tracking reference: libgit2 refuses an upstream whose
        // branch it cannot find.
        check(git_branch_set_upstream(ref.get(), upstream.c_str()));
    }
}

// Pulls into the branch HEAD is on, using the caller's open repository, which stays the caller's
// to free. Every precondition is checked before git runs: a remote with a URL, a HEAD that
// resolves and a working directory.
void GitService::pull_changes(git_repository* repo, const std::string& token) const {
    std::string remote_name = default_remote_name(repo);
    git_remote* r = nullptr;
    check(git_remote_lookup(&r, repo, remote_name.c_str()));
    RemotePtr remote(r);
    const char* url = git_remote_url(remote.get());
    if (!url) throw GitServiceError::invalid_repository("Remote has no URL");
    std::string https = convert_to_https_url(url);
    git_reference* h = nullptr;
    check(git_repository_head(&h, repo));
    RefPtr head(h);
    const char* short_name = git_reference_shorthand(head.get());
    if (!short_name || !*short_name) throw GitServiceError::invalid_repository("HEAD is not a branch");
    // Copied because the shorthand points into memory owned by the reference.
    std::string branch = short_name;
    // Null for a bare repository, which has no files to pull into. The pointer belongs to the
    // repository and is not freed here.
    const char* workdir = git_repository_workdir(repo);
    if (!workdir) throw GitServiceError::invalid_repository("Repository has no working directory");
    try {
        cli_.pull(workdir, https, branch, token);
    } catch (const GitCliError& e) {
        git_log()->error("Pull from GitHub failed for branch {} at {}: {}", branch, workdir, e.what());
        throw GitServiceError::git_cli(e);
    }
}

}  // namespace orvanta::services
