// Repository set-up, remotes, history edits, commits, merges, rebases, push and
// pull of GitService against real repositories and local bare remotes.

#include <sys/stat.h>

#include "services/git.hpp"
#include "services/worktree_file_manager.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;

// Tests run a GitService against repositories built under the fixture's root_ directory, then
// check the outcome mostly through the git command line and the files on disk, so the service is
// not its own witness. Expected failures pass through error_of, which turns a thrown
// GitServiceError into a value whose kind and text can be compared. Tests about merging, rebasing
// and pushing start from task_setup, where main is checked out in the repository and task in a
// linked worktree. Both share one set of branches and objects, so a commit made in one is visible
// from the other at once.
class GitHistoryTest : public test::GitFixture {
protected:
    GitService service_;

    // Returns a copy of the caught error, so it outlives the handler and callers may read kind()
    // or what() within the same expression. An exception of another type is not caught here and
    // fails the test on its own.
    template <class F>
    static GitServiceError error_of(F f) {
        try {
            f();
        } catch (const GitServiceError& e) {
            return e;
        }
        ADD_FAILURE() << "expected a GitServiceError";
        // ADD_FAILURE records the failure but does not stop, so some error must still be returned.
        // The test has failed by then, whatever the caller compares it with.
        return GitServiceError::token_unavailable();
    }

    // A repository with a task branch checked out in a linked worktree.
    struct TaskSetup {
        fs::path repo;
        fs::path worktree;
    };
    // The order matters: the base commit lands on main before task is branched, so both sides
    // start with the same shared.txt and the fork point is the head of main. Main stays checked
    // out in repo, because git does not check out one branch in two worktrees.
    TaskSetup task_setup() {
        TaskSetup s;
        s.repo = init_repo();
        commit_file(s.repo, "shared.txt", "base\n", "base");
        git(s.repo, {"branch", "task"});
        s.worktree = root_ / "wt" / "task";
        git(s.repo, {"worktree", "add", "-q", s.worktree.string(), "task"});
        return s;
    }

    // Left untrimmed on purpose of the format: the first column is the index and the second the
    // working tree, so in " M README.md" the leading blank means modified but not staged. A clean
    // tree gives an empty string.
    static std::string status(const fs::path& dir) { return git(dir, {"status", "--porcelain"}); }
};

TEST_F(GitHistoryTest, InitialiseAndEnsureMainBranch) {
    fs::path fresh = root_ / "deep" / "new" / "repo";
    service_.initialize_repo_with_main_branch(fresh);
    // symbolic-ref reads the branch name HEAD points to, and the count of 1 below shows that this
    // branch really has a commit.
    EXPECT_EQ(trimmed(git(fresh, {"symbolic-ref", "HEAD"})), "refs/heads/main");
    EXPECT_EQ(trimmed(git(fresh, {"rev-list", "--count", "HEAD"})), "1");
    EXPECT_EQ(trimmed(git(fresh, {"log", "-1", "--format=%s"})), "Initial commit");
    // This is git's well-known id for a tree without entries, so the first commit must hold no
    // files at all.
    EXPECT_EQ(trimmed(git(fresh, {"rev-parse", "HEAD^{tree}"})), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

    fs::path develop = root_ / "develop";
    fs::create_directories(develop);
    git(develop, {"init", "-q", "-b", "develop"});
    commit_file(develop, "a.txt", "a\n", "first");
    service_.ensure_main_branch_exists(develop);
    // With -q, rev-parse --verify exits with 1 and prints nothing when the ref is missing. A
    // repository that already has history on another branch must therefore not be given a main
    // branch.
    EXPECT_EQ(run(develop, {"rev-parse", "--verify", "-q", "refs/heads/main"}).exit_code, 1);

    fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    // After init the branch main is only a name in HEAD; its ref comes into being with the first
    // commit, which the call below has to make.
    git(empty, {"init", "-q", "-b", "main"});
    service_.ensure_main_branch_exists(empty);
    EXPECT_EQ(trimmed(git(empty, {"log", "-1", "--format=%s"})), "Initial commit");
}

TEST_F(GitHistoryTest, CommitIdentityFallsBackToTheProduct) {
    // The git command takes its global configuration from this variable, while libgit2 is steered
    // by its own search path, which is process-wide. Both are pointed at paths under root_, or the
    // identity of whoever runs the tests would be found and no fallback would happen.
    set_env("GIT_CONFIG_GLOBAL", (root_ / "empty-global").string());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, (root_ / "nowhere").c_str());
    fs::path repo = root_ / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    // A name without an email is only half an identity. The expectations show that both values are
    // then written together, so "Only Name" is replaced rather than completed.
    git(repo, {"config", "user.name", "Only Name"});
    service_.ensure_cli_commit_identity(repo);
    EXPECT_EQ(trimmed(git(repo, {"config", "--local", "user.name"})), "Orvanta");
    EXPECT_EQ(trimmed(git(repo, {"config", "--local", "user.email"})), std::string(kCommitterEmail));
}

TEST_F(GitHistoryTest, RemoteNamesAndUrls) {
    auto repo = init_repo();
    // With no remote configured the name falls back to "origin", though has_origin_repo still
    // answers false.
    EXPECT_EQ(GitService::default_remote_name(GitService::open(repo).get()), "origin");
    EXPECT_FALSE(service_.has_origin_repo(repo));
    auto bare = init_bare();
    git(repo, {"remote", "add", "upstream", bare.string()});
    // The only remote is now "upstream", so it becomes the default, and has_origin_repo turns true
    // although nothing is called origin.
    EXPECT_EQ(GitService::default_remote_name(GitService::open(repo).get()), "upstream");
    EXPECT_TRUE(service_.has_origin_repo(repo));
    // After the push and fetch, refs/remotes/upstream/main exists, so "upstream/main" names a real
    // remote branch. Plain "main" is a local branch with no remote to report, which gives a Git
    // error.
    git(repo, {"push", "-q", "upstream", "main"});
    git(repo, {"fetch", "-q", "upstream"});
    EXPECT_EQ(service_.get_remote_name_from_branch_name(repo, "upstream/main"), "upstream");
    EXPECT_EQ(error_of([&] { service_.get_remote_name_from_branch_name(repo, "main"); }).kind(),
              GitServiceError::Kind::Git);

    const std::pair<std::string, std::string> urls[] = {
        {"git@github.com:owner/repo.git", "https://github.com/owner/repo.git"},
        {"ssh://git@github.com/owner/repo", "https://github.com/owner/repo.git"},
        {"https://github.com/owner/repo/", "https://github.com/owner/repo.git"},
        {"https://github.com/owner/repo.git", "https://github.com/owner/repo.git"},
        {"git@gitlab.example:owner/repo", "git@gitlab.example:owner/repo.git"},
    };
    for (const auto& [in, out] : urls) EXPECT_EQ(service_.convert_to_https_url(in), out) << in;

    // set-url only edits the configuration, so no server is contacted; owner and name are taken
    // from the URL text, without the ".git" ending.
    git(repo, {"remote", "set-url", "upstream", "git@github.com:acme/widgets.git"});
    auto info = service_.get_github_repo_info(repo);
    EXPECT_EQ(info.owner, "acme");
    EXPECT_EQ(info.repo_name, "widgets");
    git(repo, {"remote", "set-url", "upstream", "https://gitlab.example/acme/widgets"});
    // The whole text is compared because each layer adds its own prefix in front of the innermost
    // cause, and the offending URL has to survive to the end.
    EXPECT_EQ(std::string(error_of([&] { service_.get_github_repo_info(repo); }).what()),
              "Invalid repository: Failed to parse remote URL: Repository error: Invalid GitHub URL format: "
              "https://gitlab.example/acme/widgets");
}

TEST_F(GitHistoryTest, DeleteFileAndCommitIsConfined) {
    auto repo = init_repo();
    commit_file(repo, "docs/a.md", "a\n", "doc");
    auto id = service_.delete_file_and_commit(repo, "docs/a.md");
    EXPECT_EQ(head(repo), id);
    EXPECT_FALSE(fs::exists(repo / "docs" / "a.md"));
    EXPECT_EQ(trimmed(git(repo, {"log", "-1", "--format=%s"})), "Delete file: docs/a.md");

    commit_file(repo, "gone.txt", "g\n", "gone");
    // Removing the file by hand leaves its entry in the index, so the service must still record
    // the deletion and cannot give up because the file is missing.
    fs::remove(repo / "gone.txt");
    service_.delete_file_and_commit(repo, "gone.txt");
    EXPECT_EQ(status(repo), "") << "a file already gone still leaves the index";

    write(root_ / "outside.txt", "keep me\n");
    // Two ways out by link. Through "escape", escape/outside.txt reaches the real file in root_;
    // "dangling" points to an outside name that does not exist, so the refusal cannot depend on
    // the target being there.
    fs::create_symlink(root_, repo / "escape");
    fs::create_symlink(root_ / "outside-new.txt", repo / "dangling");
    // A path that leads out is refused for where it leads, not as a failure of git.
    for (const auto& [bad, text] : std::vector<std::pair<std::string, std::string>>{
             {"../outside.txt", "Invalid path component: ../outside.txt"},
             {"/etc/passwd", "Invalid path component: /etc/passwd"},
             {"escape/outside.txt", "Path traversal chat detected"},
             {"dangling", "Path traversal chat detected"}}) {
        // Caught by its own type instead of through error_of, which hands back a plain
        // GitServiceError. An unrelated exception leaves the loop and fails the test.
        try {
            service_.delete_file_and_commit(repo, bad);
            ADD_FAILURE() << "deleted " << bad;
        } catch (const WorktreePathRefused& e) {
            EXPECT_EQ(std::string(e.what()), text) << bad;
        }
    }
    EXPECT_TRUE(fs::exists(root_ / "outside.txt"));
    // A link inside whose target is missing goes, as a link.
    fs::create_symlink("docs/missing.md", repo / "inner-dangling");
    git(repo, {"add", "inner-dangling"});
    git(repo, {"commit", "-q", "-m", "link"});
    service_.delete_file_and_commit(repo, "inner-dangling");
    // is_symlink looks at the link itself. fs::exists would follow it to the missing target and
    // answer false even if the link were still there.
    EXPECT_FALSE(fs::is_symlink(repo / "inner-dangling"));
    // The links "escape" and "dangling" were never added to git, so the status is searched for
    // this one name instead of being compared with an empty string.
    EXPECT_EQ(status(repo).find("inner-dangling"), std::string::npos) << status(repo);
}

TEST_F(GitHistoryTest, RollbackAndReset) {
    auto repo = init_repo();
    auto first = commit_file(repo, "a.txt", "1\n", "one");
    auto second = commit_file(repo, "a.txt", "2\n", "two");
    // Side forks from the first commit and gets one of its own, so that commit exists in the
    // repository but is not an ancestor of main.
    git(repo, {"branch", "side", first});
    git(repo, {"checkout", "-q", "side"});
    auto side = commit_file(repo, "side.txt", "s\n", "side");
    git(repo, {"checkout", "-q", "main"});

    EXPECT_STREQ(error_of([&] { service_.rollback_commit(repo, side); }).what(),
                 "Invalid repository: Cannot rollback to a commit that is not in the current branch history");
    write(repo / "a.txt", "dirty\n");
    auto dirty = error_of([&] { service_.rollback_commit(repo, second); });
    EXPECT_EQ(dirty.kind(), GitServiceError::Kind::WorktreeDirty);
    EXPECT_EQ(read(repo / "a.txt"), "dirty\n") << "uncommitted work survives a refused rollback";
    git(repo, {"checkout", "--", "a.txt"});
    // Rolling back a commit removes it as well: the branch moves to its parent, so undoing the
    // second commit returns the first.
    EXPECT_EQ(service_.rollback_commit(repo, second), first);
    EXPECT_EQ(head(repo), first);

    write(repo / "a.txt", "modified\n");
    write(repo / "untracked.txt", "u\n");
    // The last argument is the force flag: false refuses while tracked files are modified, true
    // discards those edits. The message names a.txt alone, so untracked.txt does not count as a
    // change here.
    auto refused = error_of([&] { service_.reset_worktree_to_commit(repo, first, false); });
    EXPECT_STREQ(refused.what(), "main has uncommitted changes: a.txt");
    service_.reset_worktree_to_commit(repo, first, true);
    // HEAD was already at the first commit, so the reset only rewrites a.txt from "modified" to
    // "1" and leaves the untracked file alone.
    EXPECT_EQ(read(repo / "a.txt"), "1\n");
    EXPECT_TRUE(fs::exists(repo / "untracked.txt"));
    // A commit argument that looks like an option must be rejected as an unknown commit, even with
    // force set.
    EXPECT_EQ(error_of([&] { service_.reset_worktree_to_commit(repo, "--hard", true); }).kind(),
              GitServiceError::Kind::InvalidRepository);
}

TEST_F(GitHistoryTest, StatusStagingAndCommits) {
    auto repo = init_repo();
    EXPECT_FALSE(service_.commit(repo, "nothing"));
    write(repo / "only-untracked.txt", "u\n");
    // An untracked file counts as a change but does not make the worktree unclean. The counts
    // below keep the two apart: 0 tracked changes and 1 untracked file.
    EXPECT_TRUE(service_.has_changes(repo));
    EXPECT_TRUE(service_.is_worktree_clean(repo));
    EXPECT_EQ(service_.get_worktree_change_counts(repo), std::make_pair(std::size_t{0}, std::size_t{1}));
    // A plain commit takes untracked files in as well, which is why the status is empty
    // afterwards.
    EXPECT_TRUE(service_.commit(repo, "add it"));
    EXPECT_EQ(status(repo), "");

    EXPECT_FALSE(service_.commit_with_files(repo, "none", {}));
    write(repo / "a.txt", "a\n");
    write(repo / "b.txt", "b\n");
    write(repo / "README.md", "changed\n");
    // Only the listed path may enter the commit. The edit to README.md stays unstaged and b.txt
    // stays untracked, as the exact status text shows.
    EXPECT_TRUE(service_.commit_with_files(repo, "only a", {"a.txt"}));
    EXPECT_EQ(trimmed(git(repo, {"show", "--name-only", "--format=", "HEAD"})), "a.txt");
    EXPECT_EQ(status(repo), " M README.md\n?? b.txt\n");
    // A name that reads as an option is a path like any other: none lies there, and
    // git refuses it as such.
    try {
        service_.stage_files(repo, {"--exec=touch pwned"});
        ADD_FAILURE() << "staged";
    } catch (const GitServiceError& e) {
        EXPECT_TRUE(e.refused());
        EXPECT_NE(std::string(e.what()).find("pathspec '--exec=touch pwned' did not match any files"), std::string::npos)
            << e.what();
    }
    // Had the name been run as a command, this file would exist.
    EXPECT_FALSE(fs::exists(repo / "pwned"));
}

TEST_F(GitHistoryTest, MergeIntoTheCheckedOutBaseUsesGit) {
    auto s = task_setup();
    commit_file(s.worktree, "feature.txt", "feature\n", "feature work");
    // The squash does not touch README.md, so an unstaged edit there must neither block the merge
    // nor be lost.
    write(s.repo / "README.md", "user's unstaged edit\n");
    auto id = service_.merge_changes(s.repo, s.worktree, "task", "main", "Squashed task");
    EXPECT_EQ(head(s.repo), id);
    EXPECT_EQ(trimmed(git(s.repo, {"log", "-1", "--format=%s"})), "Squashed task");
    // The task branch is moved onto the squash commit too. If it stayed on its old commit, each
    // branch would hold one commit the other lacks and the status below would be 1 and 1 instead
    // of 0 and 0.
    EXPECT_EQ(trimmed(git(s.repo, {"rev-parse", "task"})), id);
    EXPECT_EQ(service_.get_branch_status(s.repo, "task", "main"), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_EQ(read(s.repo / "README.md"), "user's unstaged edit\n");

    // Merged already: a second merge is refused as such and changes nothing.
    auto again = error_of([&] { service_.merge_changes(s.repo, s.worktree, "task", "main", "Squashed task"); });
    EXPECT_EQ(again.kind(), GitServiceError::Kind::NothingToMerge);
    EXPECT_STREQ(again.what(), "Nothing to merge: 'task' holds no changes that 'main' does not already have");
    EXPECT_EQ(head(s.repo), id);
    EXPECT_EQ(read(s.repo / "README.md"), "user's unstaged edit\n");
}

TEST_F(GitHistoryTest, MergeWithoutCheckoutUsesTheObjectDatabase) {
    auto s = task_setup();
    // Detaching HEAD leaves main checked out nowhere, so its ref can move without any working
    // files having to follow.
    git(s.repo, {"checkout", "-q", "--detach"});
    commit_file(s.worktree, "feature.txt", "feature\n", "feature work");
    auto before_status = status(s.repo);
    auto id = service_.merge_changes(s.repo, s.worktree, "task", "main", "Squashed");
    EXPECT_EQ(trimmed(git(s.repo, {"rev-parse", "main"})), id);
    EXPECT_EQ(trimmed(git(s.repo, {"rev-parse", "task"})), id);
    // The three are the initial commit, "base" and the squash; "feature work" itself does not
    // enter main's history.
    EXPECT_EQ(trimmed(git(s.repo, {"rev-list", "--count", "main"})), "3");
    // The status is measured against the detached HEAD, which stays on the old commit while main
    // moves, so it must read the same as before.
    EXPECT_EQ(status(s.repo), before_status);
    // This worktree's HEAD follows task, which now points to the squash. It stays clean because
    // the squash has the same content as the old task commit.
    EXPECT_EQ(status(s.worktree), "");
    EXPECT_EQ(error_of([&] { service_.merge_changes(s.repo, s.worktree, "task", "main", "Squashed"); }).kind(),
              GitServiceError::Kind::NothingToMerge);
    EXPECT_EQ(trimmed(git(s.repo, {"rev-parse", "main"})), id);
}

TEST_F(GitHistoryTest, MergeRefusals) {
    auto s = task_setup();
    commit_file(s.worktree, "feature.txt", "feature\n", "feature work");
    // These commits land on main after task was branched, and their number is the "3 commits
    // ahead" in the expected message.
    for (int i = 0; i < 3; ++i) commit_file(s.repo, "m" + std::to_string(i), "m\n", "main moved");
    auto main_before = head(s.repo);
    auto diverged = error_of([&] { service_.merge_changes(s.repo, s.worktree, "task", "main", "x"); });
    EXPECT_EQ(diverged.kind(), GitServiceError::Kind::BranchesDiverged);
    EXPECT_STREQ(diverged.what(),
                 "Branches diverged: Cannot merge: base branch 'main' is 3 commits ahead of task branch 'task'. The "
                 "base branch has moved forward since the task was created.");
    EXPECT_EQ(head(s.repo), main_before);

    // Rebasing clears the divergence, so the next attempt gets as far as the check for staged
    // changes. Unlike an unstaged edit, something already staged in the base checkout makes the
    // merge refuse.
    git(s.worktree, {"rebase", "-q", "main"});
    write(s.repo / "staged.txt", "s\n");
    git(s.repo, {"add", "staged.txt"});
    auto staged = error_of([&] { service_.merge_changes(s.repo, s.worktree, "task", "main", "x"); });
    EXPECT_STREQ(staged.what(), "main has uncommitted changes: staged changes present");
}

TEST_F(GitHistoryTest, FailedSquashRestoresTheBaseCheckout) {
    auto s = task_setup();
    // One commit adds a file and the other changes a tracked one, so the clean-up has to both
    // remove feature.txt and bring back the old shared.txt.
    commit_file(s.worktree, "feature.txt", "feature\n", "feature work");
    commit_file(s.worktree, "shared.txt", "changed by task\n", "task edit");
    write(s.repo / "README.md", "user's unstaged edit\n");
    // A hook that refuses every commit makes the squash fail after it was staged.
    write(s.repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho refused >&2\nexit 1\n");
    // Git skips a hook that is not executable. Linked worktrees use the same hooks directory, so
    // the hook is put in place only after the set-up commits are made.
    fs::permissions(s.repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    auto before = head(s.repo);
    auto e = error_of([&] { service_.merge_changes(s.repo, s.worktree, "task", "main", "x"); });
    // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
    // the hook's own output open.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid repository: CLI merge failed: ", 0), 0u) << e.what();
    EXPECT_EQ(head(s.repo), before);
    EXPECT_EQ(status(s.repo), " M README.md\n") << "only the user's own edit is left";
    EXPECT_FALSE(fs::exists(s.repo / "feature.txt"));
    EXPECT_EQ(read(s.repo / "shared.txt"), "base\n");
    EXPECT_EQ(read(s.repo / "README.md"), "user's unstaged edit\n");
}

TEST_F(GitHistoryTest, RebaseConflictReportsAndAborts) {
    auto s = task_setup();
    // The fork point is noted before main moves, because rebase_branch needs it to tell the task's
    // own commits from those of the base.
    auto old_base = head(s.repo);
    for (int i = 0; i < 12; ++i) write(s.worktree / ("c" + std::to_string(i) + ".txt"), "task\n");
    commit_all(s.worktree, "task files");
    // Both sides add the same twelve names with different content in a single commit each, so the
    // rebase stops once with all twelve in conflict.
    for (int i = 0; i < 12; ++i) write(s.repo / ("c" + std::to_string(i) + ".txt"), "main\n");
    commit_all(s.repo, "main files");

    auto e = error_of([&] { service_.rebase_branch(s.repo, s.worktree, std::string("main"), old_base, std::nullopt); });
    EXPECT_EQ(e.kind(), GitServiceError::Kind::MergeConflicts);
    const std::string text = e.what();
    EXPECT_NE(text.find("Rebase encountered merge conflicts while rebasing '"), std::string::npos) << text;
    // The list is cut at ten names and goes in byte order, so c10.txt comes right after c1.txt and
    // before c2.txt. The full list is still available from get_conflicted_files.
    EXPECT_NE(text.find("' onto 'main'. Conflicted files (showing 10 of 12): c0.txt, c1.txt, c10.txt"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(". Resolve conflicts and then continue or abort."), std::string::npos);
    EXPECT_TRUE(service_.is_rebase_in_progress(s.worktree));
    EXPECT_EQ(service_.detect_conflict_op(s.worktree), ConflictOp::Rebase);
    EXPECT_EQ(service_.get_conflicted_files(s.worktree).size(), 12u);
    // The unfinished rebase stays on disk, so a second attempt must be turned away for that reason
    // and not reported as new conflicts.
    EXPECT_EQ(error_of([&] { service_.rebase_branch(s.repo, s.worktree, std::string("main"), old_base, std::nullopt); })
                  .kind(),
              GitServiceError::Kind::RebaseInProgress);

    service_.abort_conflicts(s.worktree);
    EXPECT_FALSE(service_.is_rebase_in_progress(s.worktree));
    EXPECT_FALSE(service_.detect_conflict_op(s.worktree).has_value());
    EXPECT_EQ(trimmed(git(s.worktree, {"log", "-1", "--format=%s"})), "task files");
    service_.abort_conflicts(s.worktree);  // nothing in progress: nothing to do
}

TEST_F(GitHistoryTest, RebaseWithFewConflictsAndOtherFailures) {
    auto s = task_setup();
    auto old_base = head(s.repo);
    commit_file(s.worktree, "shared.txt", "task\n", "task edit");
    commit_file(s.repo, "shared.txt", "main\n", "main edit");
    auto e = error_of([&] { service_.rebase_branch(s.repo, s.worktree, std::string("main"), old_base, std::nullopt); });
    // With a single conflicted file nothing is cut, so the list follows directly without a
    // "showing" count.
    EXPECT_NE(std::string(e.what()).find("'. Conflicted files: shared.txt. Resolve"), std::string::npos) << e.what();
    // Without this abort the next call would report a rebase in progress instead of the bad base.
    service_.abort_rebase(s.worktree);

    auto bad = error_of([&] { service_.rebase_branch(s.repo, s.worktree, std::string("main"), "no-such-base", std::nullopt); });
    EXPECT_EQ(std::string(bad.what()).rfind("Invalid repository: Rebase failed: ", 0), 0u) << bad.what();
    // The text from git has to be folded into one line, whatever line breaks it had.
    EXPECT_EQ(std::string(bad.what()).find('\n'), std::string::npos);

    auto remote = init_bare();
    git(s.repo, {"remote", "add", "origin", remote.string()});
    git(s.repo, {"push", "-q", "origin", "main"});
    git(s.repo, {"fetch", "-q", "origin"});
    // A base on a remote asks for a token even though this remote is a local directory, so passing
    // std::nullopt fails before any rebase.
    EXPECT_STREQ(error_of([&] {
                     service_.rebase_branch(s.repo, s.worktree, std::string("origin/main"), old_base, std::nullopt);
                 }).what(),
                 "No GitHub token available.");
    // The option-like name is looked up as a branch and not found, so it never acts as a switch to
    // git rebase.
    EXPECT_EQ(error_of([&] {
                  service_.rebase_branch(s.repo, s.worktree, std::string("--exec=touch pwned"), old_base, std::nullopt);
              }).kind(),
              GitServiceError::Kind::BranchNotFound);
}

TEST_F(GitHistoryTest, RebaseOntoRemoteBaseFetchesItFirst) {
    auto s = task_setup();
    auto old_base = head(s.repo);
    auto remote = init_bare();
    git(s.repo, {"remote", "add", "origin", remote.string()});
    git(s.repo, {"push", "-q", "origin", "main"});
    git(s.repo, {"fetch", "-q", "origin"});
    // Someone else moves the remote's main on.
    fs::path other = root_ / "other-clone";
    git(root_, {"clone", "-q", remote.string(), other.string()});
    // This commit is known only to the other clone and the bare remote; origin/main in s.repo
    // still points to the old base until the service fetches.
    auto upstream = commit_file(other, "upstream.txt", "u\n", "upstream work");
    git(other, {"push", "-q", "origin", "main"});
    commit_file(s.worktree, "task.txt", "t\n", "task work");

    auto new_head = service_.rebase_branch(s.repo, s.worktree, std::string("origin/main"), old_base,
                                           std::string("token-not-sent-to-local-remotes"));
    EXPECT_EQ(head(s.worktree), new_head);
    // The parent of the single task commit must be the new upstream commit. With a stale
    // origin/main it would be old_base.
    EXPECT_EQ(trimmed(git(s.worktree, {"rev-parse", "HEAD~1"})), upstream);
}

TEST_F(GitHistoryTest, CherryPickConflictIsAborted) {
    auto s = task_setup();
    commit_file(s.repo, "shared.txt", "main\n", "main edit");
    auto pick = head(s.repo);
    commit_file(s.worktree, "shared.txt", "task\n", "task edit");
    // The picked commit changes shared.txt from "base" to "main" while task already holds "task",
    // so a non-zero exit is the expected outcome and leaves the operation open.
    EXPECT_NE(run(s.worktree, {"cherry-pick", pick}).exit_code, 0);
    EXPECT_EQ(service_.detect_conflict_op(s.worktree), ConflictOp::CherryPick);
    service_.abort_conflicts(s.worktree);
    EXPECT_FALSE(service_.detect_conflict_op(s.worktree).has_value());
    // After the abort the file holds the task's committed text again, with no conflict markers.
    EXPECT_EQ(read(s.worktree / "shared.txt"), "task\n");
}

TEST_F(GitHistoryTest, PushSetsUpstreamAndPullBringsChanges) {
    auto s = task_setup();
    auto remote = init_bare();
    git(s.repo, {"remote", "add", "origin", remote.string()});
    git(s.repo, {"push", "-q", "origin", "main"});
    auto pushed = commit_file(s.worktree, "feature.txt", "feature\n", "feature work");

    // A push sends commits only, yet an uncommitted edit makes the service refuse, so the file is
    // restored before the real push.
    write(s.worktree / "feature.txt", "dirty\n");
    EXPECT_EQ(error_of([&] { service_.push_to_github(s.worktree, "task", "tok"); }).kind(),
              GitServiceError::Kind::WorktreeDirty);
    git(s.worktree, {"checkout", "--", "feature.txt"});

    service_.push_to_github(s.worktree, "task", "tok");
    EXPECT_EQ(trimmed(git(remote, {"rev-parse", "refs/heads/task"})), pushed);
    // The push ran in the worktree, but remote-tracking refs are shared, so the main checkout sees
    // origin/task as well.
    EXPECT_EQ(trimmed(git(s.repo, {"rev-parse", "refs/remotes/origin/task"})), pushed);
    EXPECT_EQ(trimmed(git(s.worktree, {"rev-parse", "--abbrev-ref", "task@{upstream}"})), "origin/task");

    // Someone else pushes to the task branch: our next push is rejected.
    fs::path other = root_ / "other-clone";
    git(root_, {"clone", "-q", "-b", "task", remote.string(), other.string()});
    commit_file(other, "theirs.txt", "t\n", "their work");
    git(other, {"push", "-q", "origin", "task"});
    // The remote's task now has a commit that this one does not descend from, so the push is no
    // fast-forward and is rejected.
    commit_file(s.worktree, "ours.txt", "o\n", "our work");
    auto rejected = error_of([&] { service_.push_to_github(s.worktree, "task", "tok"); });
    // ASSERT stops the test here, because the next line dereferences cli_error(), which is looked
    // at only for a GitCLI error.
    ASSERT_EQ(rejected.kind(), GitServiceError::Kind::GitCLI);
    EXPECT_EQ(rejected.cli_error()->kind(), GitCliError::Kind::PushRejected);

    // A clone on main pulls what was pushed there.
    fs::path clone = root_ / "clone";
    git(root_, {"clone", "-q", remote.string(), clone.string()});
    commit_file(other, "main-work.txt", "m\n", "main work");
    // The other clone is on task, which descends from main, so its HEAD can be pushed to main as a
    // fast-forward. The clone was made before this and is therefore behind.
    git(other, {"push", "-q", "origin", "HEAD:main"});
    service_.pull_changes(GitService::open(clone).get(), "tok");
    EXPECT_TRUE(fs::exists(clone / "main-work.txt"));
    // The token may be used for the call but must not end up in the clone's stored configuration.
    EXPECT_EQ(read(clone / ".git" / "config").find("tok"), std::string::npos);
}

TEST_F(GitHistoryTest, RemoteBranchStatusFetchesFirst) {
    auto s = task_setup();
    auto remote = init_bare();
    git(s.repo, {"remote", "add", "origin", remote.string()});
    // The -u gives main an upstream, which the status call needs to know what to compare with.
    git(s.repo, {"push", "-q", "-u", "origin", "main"});
    fs::path other = root_ / "other-clone";
    git(root_, {"clone", "-q", remote.string(), other.string()});
    commit_file(other, "x.txt", "x\n", "remote work");
    git(other, {"push", "-q", "origin", "main"});
    commit_file(s.repo, "y.txt", "y\n", "local work");
    // One local commit and one remote commit give 1 and 1. Without the fetch, origin/main would be
    // out of date and the remote commit would not be counted.
    EXPECT_EQ(service_.get_remote_branch_status(s.repo, "main", std::nullopt, "tok"),
              std::make_pair(std::size_t{1}, std::size_t{1}));
    EXPECT_EQ(error_of([&] { service_.get_remote_branch_status(s.repo, "task", std::nullopt, "tok"); }).kind(),
              GitServiceError::Kind::Git)
        << "a branch without upstream fetches nothing";
}

TEST_F(GitHistoryTest, CloneCreatesParentsAndWorksShallowSources) {
    auto src = init_repo("src");
    commit_file(src, "a.txt", "a\n", "more");
    fs::path target = root_ / "clones" / "deep" / "c";
    // Neither "clones" nor "deep" exists yet, so the service has to create them before cloning.
    auto repo = service_.clone_repository("file://" + src.string(), target, std::string("tok"));
    EXPECT_TRUE(fs::exists(target / "a.txt"));
    EXPECT_EQ(service_.get_head_info(target).oid, head(src));
}

}  // namespace
}  // namespace orvanta::services
