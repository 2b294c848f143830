// Repository queries and diffs of GitService, checked against git itself.

#include <set>
#include <sstream>

#include "services/git.hpp"
#include "services/worktree_file_manager.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;

// Runs GitService on real repositories created below root_ and compares its answers with git's own
// output or with values worked out by hand. Each test builds a history through the fixture's
// helpers, with fixed commit dates where order or timestamps matter, and then queries service_.
// Failures are caught by error_of and checked by kind or exact text. Branch, commit and worktree
// diffs go through get_diffs and get_file_diff_full, while get_commit_diff gives a separate commit
// view whose conventions differ in several places the tests pin down.
class GitServiceTest : public test::GitFixture {
protected:
    GitService service_;

    // Runs f and returns a copy of the GitServiceError it throws. Exceptions of other types pass
    // through to the test.
    template <class F>
    static GitServiceError error_of(F f) {
        try {
            f();
        } catch (const GitServiceError& e) {
            return e;
        }
        // Without a throw the test is marked as failed here; the value returned next only lets it
        // run on to its remaining checks.
        ADD_FAILURE() << "expected a GitServiceError";
        return GitServiceError::token_unavailable();
    }

    // Commits with fixed dates so that ordering by time is predictable.
    std::string commit_at(const fs::path& repo, const std::string& file, const std::string& content,
                          const std::string& message, long when) {
        write(repo / file, content);
        // Stages the whole tree, so other pending changes in the repository go into this commit as
        // well.
        git(repo, {"add", "-A"});
        // Git's raw date form, seconds and zone: 1'600'000'000 becomes "1600000000 +0000". Author
        // and committer date are both set, so it does not matter which one a reader sorts by.
        auto date = std::to_string(when) + " +0000";
        auto r = run(repo, {"commit", "-q", "-m", message}, {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return head(repo);
    }

    // A repository whose history shares nothing with `init_repo`'s.
    fs::path unrelated_repo() {
        fs::path dir = root_ / "unrelated";
        fs::create_directories(dir);
        git(dir, {"init", "-q", "-b", "main"});
        commit_file(dir, "other.txt", "unrelated\n", "unrelated root");
        return dir;
    }

    static std::pair<std::size_t, std::size_t> git_left_right(const fs::path& repo, const std::string& a,
                                                              const std::string& b) {
        // With a...b, git prints the number of commits reachable only from a and then only from b,
        // so the pair reads as ahead and behind of a. Three commits on a and two on b since they
        // split give {3, 2}.
        std::istringstream in(git(repo, {"rev-list", "--left-right", "--count", a + "..." + b}));
        std::size_t l = 0, r = 0;
        in >> l >> r;
        return {l, r};
    }

    // Maps each path to its added and deleted line counts as git reports them. With --no-renames a
    // moved file appears as one deletion and one addition. The parsing expects text files and
    // names without spaces, as git prints "-" in place of counts for binary files.
    static std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> numstat(const fs::path& repo,
                                                                                  const std::string& range) {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
        std::istringstream in(git(repo, {"diff", "--numstat", "--no-renames", range}));
        std::string add, del, path;
        while (in >> add >> del >> path) out[path] = {std::stoull(add), std::stoull(del)};
        return out;
    }
};

TEST_F(GitServiceTest, BranchListingOrderAndRemotes) {
    auto repo = init_repo();
    commit_at(repo, "a.txt", "a\n", "old", 1'600'000'000);
    git(repo, {"branch", "older"});
    commit_at(repo, "b.txt", "b\n", "newer", 1'700'000'000);
    git(repo, {"branch", "newest"});
    // Makes the branch with the oldest commit the current one, so its first place in the list
    // cannot come from its date.
    git(repo, {"checkout", "-q", "older"});
    // Remote-tracking refs are written directly, so no remote is needed. The symbolic origin/HEAD
    // and the plain ref origin/feature/HEAD are both absent from the expected list.
    git(repo, {"update-ref", "refs/remotes/origin/main", "main"});
    git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    git(repo, {"update-ref", "refs/remotes/origin/feature/HEAD", "main"});

    auto branches = service_.get_all_branches(repo);
    std::vector<std::string> names;
    for (const auto& b : branches) names.push_back(b.name);
    // Current first although oldest; equal dates keep local before remote.
    EXPECT_EQ(names, (std::vector<std::string>{"older", "main", "newest", "origin/main"}));
    EXPECT_TRUE(branches[0].is_current);
    EXPECT_TRUE(branches[3].is_remote);
    // The date is 1'700'000'000 seconds in UTC. The exact text also fixes the order of the JSON
    // keys.
    EXPECT_EQ(to_json(branches[1]).dump(),
              R"({"name":"main","is_current":false,"is_remote":false,"last_commit_date":"2023-11-14T22:13:20Z"})");
}

TEST_F(GitServiceTest, HeadStatesAndBranchLookup) {
    auto repo = init_repo();
    auto h = head(repo);
    EXPECT_EQ(service_.get_head_info(repo).branch, "main");
    EXPECT_EQ(service_.get_head_info(repo).oid, h);
    git(repo, {"checkout", "-q", "--detach"});
    // With a detached HEAD the literal "HEAD" takes the place of a branch name, and no branch is
    // listed as current.
    EXPECT_EQ(service_.get_head_info(repo).branch, "HEAD");
    EXPECT_EQ(service_.get_current_branch(repo), "HEAD");
    for (const auto& b : service_.get_all_branches(repo)) EXPECT_FALSE(b.is_current);

    // A local branch named like a remote-tracking one wins.
    git(repo, {"checkout", "-q", "main"});
    // The second commit sets the two refs apart: the remote-tracking origin/main stays at h, the
    // local branch of that name gets the new tip. The OID check below therefore shows which one
    // was chosen.
    commit_file(repo, "x.txt", "x\n", "second");
    git(repo, {"update-ref", "refs/remotes/origin/main", h});
    git(repo, {"branch", "origin/main", "main"});
    EXPECT_EQ(service_.find_branch_type(repo, "origin/main"), BranchType::Local);
    EXPECT_EQ(service_.get_branch_oid(repo, "origin/main"), head(repo));
    auto missing = error_of([&] { service_.get_branch_oid(repo, "nope"); });
    EXPECT_STREQ(missing.what(), "Branch not found: nope");

    fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    // A repository without commits has a HEAD that names a branch not yet born. Asking for its
    // head fails, while the branch list is merely empty.
    git(empty, {"init", "-q", "-b", "main"});
    EXPECT_EQ(error_of([&] { service_.get_head_info(empty); }).kind(), GitServiceError::Kind::Git);
    EXPECT_TRUE(service_.get_all_branches(empty).empty());
    EXPECT_EQ(error_of([&] { service_.get_head_info(root_ / "not-a-repo"); }).kind(), GitServiceError::Kind::Git);
}

TEST_F(GitServiceTest, CommitsOfTheSameSecondKeepGitsOrder) {
    // A rebase writes its commits within one second: the list must still show
    // each commit before its parent, as git log does.
    auto repo = init_repo();
    git(repo, {"checkout", "-q", "-b", "task"});
    // The eight commits carry one and the same date, so sorting by date alone cannot put them in
    // order.
    for (int i = 0; i < 8; ++i) commit_at(repo, "s" + std::to_string(i), "s\n", "same " + std::to_string(i), 1'700'000'500);
    std::istringstream log(git(repo, {"log", "--format=%H", "main..task"}));
    std::vector<std::string> expected, got;
    for (std::string line; std::getline(log, line);) expected.push_back(line);
    for (const auto& c : service_.get_branch_commits(repo, "task", "main", std::nullopt, 100)) got.push_back(c.sha);
    // Guards the comparison below, which two empty lists would also pass.
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(got, expected);
}

TEST_F(GitServiceTest, AheadBehindAncestryAndWalksAgreeWithGit) {
    auto repo = init_repo();
    git(repo, {"checkout", "-q", "-b", "task"});
    // Dates run from 1'700'000'100 to 102 on task and from 200 to 201 on main, so the branches end
    // up 3 and 2 commits past their common base.
    for (int i = 0; i < 3; ++i) commit_at(repo, "t" + std::to_string(i), "t\n", "task " + std::to_string(i), 1'700'000'100 + i);
    git(repo, {"checkout", "-q", "main"});
    for (int i = 0; i < 2; ++i) commit_at(repo, "m" + std::to_string(i), "m\n", "main " + std::to_string(i), 1'700'000'200 + i);

    EXPECT_EQ(service_.get_branch_status(repo, "task", "main"), git_left_right(repo, "task", "main"));
    auto task_tip = trimmed(git(repo, {"rev-parse", "task"}));
    auto main_tip = head(repo);
    EXPECT_EQ(service_.ahead_behind_commits_by_oid(repo, task_tip, main_tip), git_left_right(repo, task_tip, main_tip));
    // The text that is not an OID is passed first, and the message names that side as the "from"
    // OID.
    EXPECT_STREQ(error_of([&] { service_.ahead_behind_commits_by_oid(repo, "xyz", main_tip); }).what(),
                 "Invalid repository: Invalid from OID");

    auto base = trimmed(git(repo, {"merge-base", "task", "main"}));
    EXPECT_TRUE(service_.is_commit_ancestor(repo, base, task_tip));
    // A commit counts as its own ancestor, as it does for git merge-base --is-ancestor.
    EXPECT_TRUE(service_.is_commit_ancestor(repo, task_tip, task_tip));
    // Git answers through its exit code, 0 for an ancestor. The branches have diverged, so main's
    // tip is not one of task's.
    EXPECT_EQ(service_.is_commit_ancestor(repo, main_tip, task_tip),
              run(repo, {"merge-base", "--is-ancestor", main_tip, task_tip}).exit_code == 0);

    auto commits = service_.get_branch_commits(repo, "task", "main", std::nullopt, 100);
    std::istringstream log(git(repo, {"log", "--format=%H", "main..task"}));
    std::vector<std::string> expected, got;
    for (std::string line; std::getline(log, line);) expected.push_back(line);
    for (const auto& c : commits) got.push_back(c.sha);
    EXPECT_EQ(got, expected);
    // The newest commit comes first. Its time is 1'700'000'102, which is 102 seconds after
    // 22:13:20 and so 22:15:02; the offset is written "+00:00" here, while the branch list uses
    // "Z".
    EXPECT_EQ(commits[0].subject, "task 2");
    EXPECT_EQ(commits[0].author_email, "test@example.com");
    EXPECT_EQ(commits[0].date, "2023-11-14T22:15:02+00:00");
    EXPECT_EQ(service_.get_branch_commits(repo, "task", "main", std::nullopt, 2).size(), 2u);
    EXPECT_TRUE(service_.get_branch_commits(repo, "task", "task", std::nullopt, 100).empty());
    // A limit of 0 means no commits, not an unlimited list.
    EXPECT_TRUE(service_.get_branch_commits(repo, "task", "main", std::nullopt, 0).empty());
    EXPECT_STREQ(error_of([&] { service_.get_branch_commits(repo, "task", "main", std::string("zz"), 5); }).what(),
                 "Invalid repository: Invalid commit SHA");

    fs::path other = unrelated_repo();
    // Fetching brings a second root commit into the repository. With no shared history the
    // ancestor question is answered with false, not with an error.
    git(repo, {"fetch", "-q", other.string(), "main:unrelated"});
    auto unrelated = trimmed(git(repo, {"rev-parse", "unrelated"}));
    EXPECT_FALSE(service_.is_commit_ancestor(repo, unrelated, main_tip));
}

TEST_F(GitServiceTest, CommitDetails) {
    auto repo = init_repo();
    auto root_commit = head(repo);
    // The subject ends at the blank line; --allow-empty makes a commit without touching a file.
    git(repo, {"commit", "-q", "--allow-empty", "-m", "Subject line\n\nBody text"});
    auto h = head(repo);
    std::string upper = h;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto info = service_.get_commit_info(repo, upper);
    // The SHA comes back as the caller wrote it, in upper case here, although the lookup accepts
    // either case.
    EXPECT_EQ(info.sha, upper);
    EXPECT_EQ(info.subject, "Subject line");
    // The full message keeps the newline that git commit puts at its end.
    EXPECT_EQ(info.message, "Subject line\n\nBody text\n");
    EXPECT_EQ(info.author, "Test User");
    // Here the date is the committer time as plain seconds, unlike the formatted date of
    // get_branch_commits.
    EXPECT_EQ(info.date, trimmed(git(repo, {"log", "-1", "--format=%ct"})));
    // An abbreviated SHA is refused: eight digits are not completed to the commit they would
    // identify.
    EXPECT_EQ(error_of([&] { service_.get_commit_info(repo, h.substr(0, 8)); }).kind(), GitServiceError::Kind::Git);
    EXPECT_EQ(service_.get_commit_subject(repo, h), "Subject line");
    EXPECT_EQ(service_.get_parent_commit_sha(repo, h), root_commit);
    // A root commit has no parent to return, and the error quotes the SHA that was asked for.
    EXPECT_EQ(std::string(error_of([&] { service_.get_parent_commit_sha(repo, root_commit); }).what()),
              "Invalid repository: Commit " + root_commit + " has no parent (possibly the initial commit)");
    // rfind with position 0 can only match at the start, so this checks that "sha" is the first
    // key.
    EXPECT_EQ(to_json(info).dump().rfind(R"({"sha":)", 0), 0u);
}

TEST_F(GitServiceTest, WorktreeCleanCheck) {
    auto repo = init_repo();
    write(repo / "untracked.txt", "u\n");
    // An untracked file alone does not make the worktree dirty; once it is staged below, it does.
    EXPECT_NO_THROW(service_.check_worktree_clean(repo));
    git(repo, {"add", "untracked.txt"});
    write(repo / "README.md", "changed\n");
    auto e = error_of([&] { service_.check_worktree_clean(repo); });
    EXPECT_EQ(e.kind(), GitServiceError::Kind::WorktreeDirty);
    // The message starts with the branch name and lists both kinds of change, the unstaged edit
    // and the staged new file.
    EXPECT_STREQ(e.what(), "main has uncommitted changes: README.md, untracked.txt");
}

TEST_F(GitServiceTest, BranchDiffCountsAgreeWithNumstat) {
    auto repo = init_repo();
    commit_file(repo, "keep.txt", "1\n2\n3\n4\n5\n", "base");
    git(repo, {"checkout", "-q", "-b", "task"});
    // Against the base, TWO and six are added and 2 and 4 are gone, so git counts 2 additions and
    // 2 deletions for this file.
    write(repo / "keep.txt", "1\nTWO\n3\n5\nsix\n");
    write(repo / "added.txt", "new\nfile\n");
    fs::remove(repo / "README.md");
    commit_all(repo, "task work");

    auto diffs = service_.get_diffs(BranchDiffTarget{repo, "task", "main"}, std::nullopt);
    // Three dots compare task with its merge base with main, which is the comparison a branch diff
    // makes.
    auto expected = numstat(repo, "main...task");
    ASSERT_EQ(diffs.size(), expected.size());
    for (const auto& d : diffs) {
        // The path is the new one where there is one, otherwise the old one, so the deleted
        // README.md is still found by name.
        auto path = GitService::diff_path(d);
        ASSERT_TRUE(expected.count(path)) << path;
        EXPECT_EQ(d.additions, expected[path].first) << path;
        EXPECT_EQ(d.deletions, expected[path].second) << path;
        if (path == "README.md") {
            EXPECT_EQ(d.change, DiffChangeKind::Deleted);
            // A deletion has only an old side and an addition only a new one; the side that does
            // not exist is left unset, not given as an empty string.
            EXPECT_EQ(d.old_path, "README.md");
            EXPECT_FALSE(d.new_path.has_value());
            EXPECT_EQ(d.old_content, "# repo\n");
        }
        if (path == "added.txt") {
            EXPECT_EQ(d.change, DiffChangeKind::Added);
            EXPECT_FALSE(d.old_path.has_value());
            EXPECT_EQ(d.new_content, "new\nfile\n");
        }
    }
    // The second argument limits the diff to the listed paths. In the JSON below, the missing old
    // side appears as null.
    auto filtered = service_.get_diffs(BranchDiffTarget{repo, "task", "main"}, std::vector<std::string>{"added.txt"});
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(to_json(filtered[0]).dump(),
              R"({"change":"added","oldPath":null,"newPath":"added.txt","oldContent":null,"newContent":"new\nfile\n","contentOmitted":false,"additions":2,"deletions":0})");
    // With neither path set the result is an empty string.
    EXPECT_EQ(GitService::diff_path(Diff{}), "");
}

TEST_F(GitServiceTest, ContentLimitsAndBinaryFiles) {
    auto repo = init_repo();
    git(repo, {"checkout", "-q", "-b", "task"});
    // The newline counts towards the size: exact.txt is exactly kMaxInlineDiffBytes long and
    // over.txt one byte longer, which puts them on either side of the limit.
    write(repo / "exact.txt", std::string(kMaxInlineDiffBytes - 1, 'a') + "\n");
    write(repo / "over.txt", std::string(kMaxInlineDiffBytes, 'a') + "\n");
    std::string five_hundred, five_hundred_one;
    // Numbers 0 to 499 make 500 lines, the most that is still shown; one more line makes the
    // content be left out.
    for (int i = 0; i < 500; ++i) five_hundred += "line " + std::to_string(i) + "\n";
    five_hundred_one = five_hundred + "one more\n";
    write(repo / "l500.txt", five_hundred);
    write(repo / "l501.txt", five_hundred_one);
    // The length is given explicitly because the text starts with a NUL byte, where a plain C
    // string would end.
    write(repo / "bin.dat", std::string("\x00\x01\x02 binary", 10));
    commit_all(repo, "big files");

    std::map<std::string, Diff> by_path;
    for (auto& d : service_.get_diffs(BranchDiffTarget{repo, "task", "main"}, std::nullopt))
        by_path[GitService::diff_path(d)] = d;
    EXPECT_TRUE(by_path["exact.txt"].new_content.has_value()) << "a file of exactly 5 MiB is read";
    EXPECT_FALSE(by_path["exact.txt"].content_omitted);
    EXPECT_FALSE(by_path["over.txt"].new_content.has_value());
    EXPECT_TRUE(by_path["over.txt"].content_omitted);
    EXPECT_TRUE(by_path["l500.txt"].new_content.has_value());
    EXPECT_FALSE(by_path["l500.txt"].content_omitted);
    EXPECT_FALSE(by_path["l501.txt"].new_content.has_value());
    EXPECT_TRUE(by_path["l501.txt"].content_omitted);
    // Leaving out the content does not lose the counts: the 501 added lines are still reported.
    EXPECT_EQ(by_path["l501.txt"].additions, 501u);
    // A binary file has neither line counts nor content, and in the branch diff it is not flagged
    // as omitted. The commit view below does set the flag for the same file.
    EXPECT_FALSE(by_path["bin.dat"].additions.has_value());
    EXPECT_FALSE(by_path["bin.dat"].new_content.has_value());
    EXPECT_FALSE(by_path["bin.dat"].content_omitted);

    auto commit_view = service_.get_commit_diff(repo, head(repo));
    for (const auto& d : commit_view) {
        if (d.new_path == "bin.dat") {
            EXPECT_TRUE(d.content_omitted) << "the commit view flags binary files";
            EXPECT_FALSE(d.additions.has_value());
        }
    }
}

TEST_F(GitServiceTest, PermissionChangeAcrossModes) {
    auto repo = init_repo();
    commit_file(repo, "run.sh", "echo hi\n", "script");
    git(repo, {"checkout", "-q", "-b", "task"});
    // Only the owner's execute bit changes and the content stays the same, so there is no text
    // difference to report.
    fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    auto base = trimmed(git(repo, {"rev-parse", "main"}));
    // The worktree diff sees the mode change before it is committed, measured against main's
    // commit.
    auto wt = service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt);
    ASSERT_EQ(wt.size(), 1u);
    EXPECT_EQ(wt[0].change, DiffChangeKind::PermissionChange);
    auto h = commit_all(repo, "chmod");

    auto branch = service_.get_diffs(BranchDiffTarget{repo, "task", "main"}, std::nullopt);
    ASSERT_EQ(branch.size(), 1u);
    EXPECT_EQ(branch[0].change, DiffChangeKind::PermissionChange);
    auto commit = service_.get_diffs(CommitDiffTarget{repo, h}, std::nullopt);
    ASSERT_EQ(commit.size(), 1u);
    EXPECT_EQ(commit[0].change, DiffChangeKind::PermissionChange);
    auto full = service_.get_file_diff_full(BranchDiffTarget{repo, "task", "main"}, "run.sh");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->change, DiffChangeKind::PermissionChange);
    auto view = service_.get_commit_diff(repo, h);
    ASSERT_EQ(view.size(), 1u);
    // get_commit_diff reports this same mode change as Modified, whereas get_diffs on the same
    // commit reports a permission change.
    EXPECT_EQ(view[0].change, DiffChangeKind::Modified);
}

TEST_F(GitServiceTest, CommitViewAndRootCommits) {
    auto repo = init_repo();
    auto root_commit = head(repo);
    // get_diffs needs a parent to compare a commit with, so a root commit is an error there.
    // get_commit_diff accepts one and shows its files as added.
    EXPECT_STREQ(error_of([&] { service_.get_diffs(CommitDiffTarget{repo, root_commit}, std::nullopt); }).what(),
                 "Invalid repository: Commit has no parent; cannot diff a squash merge without a baseline");
    auto first = service_.get_commit_diff(repo, root_commit);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].change, DiffChangeKind::Added);

    commit_file(repo, "doc.txt", "a\nb\nc\nd\ne\nf\n", "doc");
    // The content moves unchanged, which is what lets git's similarity check pair the two names as
    // a rename.
    git(repo, {"mv", "doc.txt", "moved.txt"});
    write(repo / "README.md", "# changed\n");
    auto h = commit_all(repo, "move");
    std::map<std::string, Diff> view;
    // The dereference relies on the commit view filling in new_path for each entry; the deletion
    // checked further down has it as well.
    for (auto& d : service_.get_commit_diff(repo, h)) view[*d.new_path] = d;
    EXPECT_EQ(view["moved.txt"].change, DiffChangeKind::Renamed);
    EXPECT_EQ(view["moved.txt"].old_path, "doc.txt");
    EXPECT_FALSE(view["README.md"].old_path.has_value()) << "a modified file has only its new path";

    fs::remove(repo / "README.md");
    auto d = commit_all(repo, "delete");
    auto deleted = service_.get_commit_diff(repo, d);
    ASSERT_EQ(deleted.size(), 1u);
    // In this view a deleted file is listed under its new path with no old one, the reverse of
    // what get_diffs does for a deletion.
    EXPECT_EQ(deleted[0].new_path, "README.md");
    EXPECT_FALSE(deleted[0].old_path.has_value());
    EXPECT_STREQ(error_of([&] { service_.get_commit_diff(repo, "not-hex"); }).what(),
                 "Invalid repository: Invalid commit SHA: not-hex");
}

// A link is shown as git shows it, by the path it holds: never what it leads to.
TEST_F(GitServiceTest, WorktreeDiffShowsLinksByTheirTarget) {
    auto repo = init_repo();
    auto base = head(repo);
    // The file lies outside the repository, so its text could reach a diff only by following the
    // link.
    write(root_ / "secret.txt", "password=hunter2\n");
    fs::create_symlink(root_ / "secret.txt", repo / "to-secret");
    fs::create_directories(repo / "docs");
    write(repo / "docs" / "a.md", "inside\n");
    // The target is relative and is expected back exactly as written, not resolved to a full path.
    fs::create_symlink("docs/a.md", repo / "to-docs");
    // The target does not exist, so reading through this link would fail; its stored path can
    // still be shown.
    fs::create_symlink(root_ / "nowhere", repo / "dangling");

    std::map<std::string, Diff> by_path;
    for (auto& d : service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt))
        by_path[GitService::diff_path(d)] = d;
    EXPECT_EQ(by_path["to-secret"].new_content, (root_ / "secret.txt").string());
    EXPECT_EQ(by_path["to-docs"].new_content, "docs/a.md");
    EXPECT_EQ(by_path["dangling"].new_content, (root_ / "nowhere").string());
    auto full = service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "to-secret");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->new_content, (root_ / "secret.txt").string());
    // Looks for the outside file's text in each entry, not just the link's own. Entries without
    // content count as empty.
    for (const auto& [path, d] : by_path)
        EXPECT_EQ(d.new_content.value_or("").find("hunter2"), std::string::npos) << path;
}

TEST_F(GitServiceTest, WorktreeDiffAndFullFileDiff) {
    auto repo = init_repo();
    commit_file(repo, "old-name.txt", "one\ntwo\nthree\nfour\n", "file");
    auto base = head(repo);
    // A plain rename on disk, with nothing staged: the old name is missing and the new one
    // untracked, and the diff still has to join them into one rename.
    fs::rename(repo / "old-name.txt", repo / "new-name.txt");
    write(repo / "fresh.txt", "fresh\n");
    // Four bytes with a NUL in the middle, which marks the file as binary; the explicit length
    // keeps what follows the NUL.
    write(repo / "nul.bin", std::string("a\0b\n", 4));
    fs::remove(repo / "README.md");

    std::map<std::string, Diff> by_path;
    for (auto& d : service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt))
        by_path[GitService::diff_path(d)] = d;
    EXPECT_EQ(by_path["fresh.txt"].change, DiffChangeKind::Added);
    EXPECT_EQ(by_path["fresh.txt"].additions, 1u);
    EXPECT_EQ(by_path["new-name.txt"].change, DiffChangeKind::Renamed);
    EXPECT_EQ(by_path["new-name.txt"].old_path, "old-name.txt");
    EXPECT_FALSE(by_path["nul.bin"].new_content.has_value());
    EXPECT_EQ(by_path["README.md"].change, DiffChangeKind::Deleted);

    // A path that the diff does not contain gives nullopt, not an error.
    EXPECT_FALSE(service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "unchanged.txt").has_value());
    auto fresh = service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "fresh.txt");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->change, DiffChangeKind::Added);
    EXPECT_FALSE(fresh->old_content.has_value());
    EXPECT_EQ(fresh->new_content, "fresh\n");
    auto gone = service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "README.md");
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->change, DiffChangeKind::Deleted);
    // The old content comes from the base commit, since the file is gone from the worktree.
    EXPECT_EQ(gone->old_content, "# repo\n");
    EXPECT_FALSE(gone->new_content.has_value());
    auto renamed = service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "old-name.txt");
    ASSERT_TRUE(renamed.has_value()) << "the old name of a rename finds the rename";
    EXPECT_EQ(renamed->change, DiffChangeKind::Renamed);
}

// An agent's `git init` inside the worktree: everything else is committed and
// diffed, the repository of its own is left out.
TEST_F(GitServiceTest, ANestedRepositoryIsLeftOutOfCommitsAndDiffs) {
    auto repo = init_repo();
    const auto base = head(repo);
    write(repo / "top.txt", "top\n");
    write(repo / "nested" / "inner.txt", "inner\n");
    // This repository has no commit yet, while the one in sub/other gets one below. Git add treats
    // the two differently: a repository with a commit would be recorded as a gitlink entry, which
    // the ls-files check further down would show.
    git(repo / "nested", {"init", "-q"});
    write(repo / "sub" / "kept.txt", "kept\n");
    write(repo / "sub" / "other" / "f.txt", "f\n");
    git(repo / "sub" / "other", {"init", "-q", "-b", "main"});
    commit_all(repo / "sub" / "other", "its own");
    // Nested repositories are reported relative to the outer one, with a trailing slash.
    EXPECT_EQ(service_.nested_repositories(repo), (std::vector<std::string>{"nested/", "sub/other/"}));

    std::set<std::string> paths;
    for (auto& d : service_.get_diffs(WorktreeDiffTarget{repo, base}, std::nullopt))
        paths.insert(GitService::diff_path(d));
    // sub/kept.txt stays in although its folder also holds a nested repository; only the part
    // below sub/other is left out.
    EXPECT_EQ(paths, (std::set<std::string>{"sub/kept.txt", "top.txt"}));
    auto top = service_.get_file_diff_full(WorktreeDiffTarget{repo, base}, "top.txt");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->new_content, "top\n");

    EXPECT_TRUE(service_.commit(repo, "work"));
    EXPECT_EQ(git(repo, {"ls-files"}), "README.md\nsub/kept.txt\ntop.txt\n");
    // Only the nested repositories are left: nothing to commit.
    write(repo / "nested" / "more.txt", "more\n");
    EXPECT_FALSE(service_.commit(repo, "again"));
    // The two commits are the one from init_repo and "work"; the second call to commit() added
    // none.
    EXPECT_EQ(git(repo, {"rev-list", "--count", "HEAD"}), "2\n");
}

// Selected files are staged by "git add -- <path>": a folder brings what lies
// beneath it, a deleted file its deletion. A path that leads out or into .git is
// refused in words of our own before git sees it; git refuses the rest in its own
// (a refusal), with nothing staged.
TEST_F(GitServiceTest, CommitOfSelectedPathsStagesWhatGitAddWouldAndRefusesTheRest) {
    auto repo = init_repo();
    write(repo / "dir" / "a.txt", "a\n");
    write(repo / "gone.txt", "gone\n");
    write(repo / "left.txt", "left\n");
    commit_all(repo, "base");
    const auto outside = root_ / "outside";
    write(outside / "SECRET.txt", "outside secret\n");
    // Tracked paths cannot lie behind this link, so the path out-link/SECRET.txt used below has to
    // be refused.
    fs::create_symlink(outside, repo / "out-link");
    write(repo / "dir" / "a.txt", "a2\n");
    write(repo / "dir" / "new.txt", "new\n");
    fs::remove(repo / "gone.txt");
    write(repo / "left.txt", "not selected\n");
    write(repo / "ignored.log", "x\n");
    write(repo / ".gitignore", "*.log\n");

    const struct {
        std::string path;
        std::string refusal;
    } ours[] = {
        {"../outside/SECRET.txt", "Invalid path component: ../outside/SECRET.txt"},
        {".git/config", "The repository's .git cannot be changed: .git/config"},
    };
    // With -s git prints mode, blob id and path for each index entry, so comparing the text also
    // notices changed content under an unchanged name.
    const auto before = git(repo, {"ls-files", "-s"});
    for (const auto& r : ours) {
        SCOPED_TRACE(r.path);
        try {
            // The valid folder comes before the refused path, so an unchanged index shows that
            // nothing of the list stays staged when one path is turned away.
            service_.commit_with_files(repo, "refused", {"dir", r.path});
            ADD_FAILURE() << "committed";
        } catch (const WorktreeFileError& e) {
            EXPECT_EQ(std::string(e.what()), r.refusal);
        }
        EXPECT_EQ(git(repo, {"ls-files", "-s"}), before);
    }
    const struct {
        std::string path;
        std::string words;
    } gits[] = {
        {"out-link/SECRET.txt", "beyond a symbolic link"},
        {"missing.txt", "did not match any files"},
        {"ignored.log", "ignored"},
    };
    for (const auto& r : gits) {
        SCOPED_TRACE(r.path);
        // Now the bad path comes first and the valid folder second; the index must again be left
        // as it was.
        const auto e = error_of([&] { service_.commit_with_files(repo, "refused", {r.path, "dir"}); });
        EXPECT_TRUE(e.refused());
        // The fixed beginning names the path concerned. What follows is git's own wording, so only
        // a fragment of it is searched for.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid repository: git add failed for " + r.path + ": git command failed: ", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(r.words), std::string::npos) << e.what();
        EXPECT_EQ(git(repo, {"ls-files", "-s"}), before);
    }
    // Without -w, hash-object only computes the id and stores nothing. cat-file -e then fails
    // exactly because no such object is in the repository.
    const auto secret_id = trimmed(git(repo, {"hash-object", "--", (outside / "SECRET.txt").string()}));
    EXPECT_NE(run(repo, {"cat-file", "-e", secret_id}).exit_code, 0) << "nothing from outside is stored";

    // A trailing slash on a folder is accepted, and gone.txt is named although it is no longer on
    // disk.
    ASSERT_TRUE(service_.commit_with_files(repo, "selected", {"dir/", "gone.txt"}));
    EXPECT_EQ(git(repo, {"show", "--name-status", "--format=", "HEAD"}), "M\tdir/a.txt\nA\tdir/new.txt\nD\tgone.txt\n");
    // The edit to left.txt was not selected, so it remains unstaged. ignored.log is missing from
    // the list because .gitignore covers it.
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M left.txt\n?? .gitignore\n?? out-link\n");
    // Named paths that hold only what HEAD holds leave nothing to commit.
    EXPECT_FALSE(service_.commit_with_files(repo, "again", {"dir"}));
}

TEST_F(GitServiceTest, BranchDiffWithoutCommonHistory) {
    auto repo = init_repo();
    auto other = unrelated_repo();
    // Fetches the unrelated history into a branch of this repository, so both names resolve and
    // only the merge base is missing.
    git(repo, {"fetch", "-q", other.string(), "main:lonely"});
    auto e = error_of([&] { service_.get_diffs(BranchDiffTarget{repo, "lonely", "main"}, std::nullopt); });
    // Only the start of the message is compared, because the text after the colon gives the
    // underlying cause.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid repository: Failed to find merge base between main and lonely: ", 0),
              0u)
        << e.what();
}

TEST_F(GitServiceTest, RecentFileStats) {
    auto repo = init_repo();
    commit_at(repo, "hot.txt", "1\n", "one", 1'800'000'001);
    commit_at(repo, "cold.txt", "1\n", "two", 1'800'000'002);
    commit_at(repo, "hot.txt", "2\n", "three", 1'800'000'003);
    // Looking at no commits gives an empty result, not the whole history.
    EXPECT_TRUE(service_.collect_recent_file_stats(repo, 0).empty());
    auto stats = service_.collect_recent_file_stats(repo, 100);
    EXPECT_EQ(stats["hot.txt"].commit_count, 2u);
    // Indexes count back from the newest commit: "three" is 0, "two" is 1, "one" is 2 and
    // init_repo's commit is 3. hot.txt is in commits 0 and 2, so it has two commits and keeps the
    // smaller index.
    EXPECT_EQ(stats["hot.txt"].last_index, 0u);
    EXPECT_EQ(stats["cold.txt"].last_index, 1u);
    EXPECT_EQ(stats["README.md"].last_index, 3u);
    // With a limit of 1 only "three" is examined, and it touches a single file.
    EXPECT_EQ(service_.collect_recent_file_stats(repo, 1).size(), 1u);
}

TEST_F(GitServiceTest, ShallowCloneHistoryStopsAtTheBoundary) {
    auto src = init_repo("src");
    for (int i = 0; i < 4; ++i) commit_file(src, "f" + std::to_string(i), "x\n", "c" + std::to_string(i));
    fs::path shallow = root_ / "shallow";
    git(root_, {"clone", "-q", "--depth", "1", "file://" + src.string(), shallow.string()});
    auto stats = service_.collect_recent_file_stats(shallow, 100);
    // The parent of the boundary commit is absent, so the commit is treated like a root: README.md
    // and f0 to f3 make five files.
    EXPECT_EQ(stats.size(), 5u) << "the boundary commit shows its whole tree";
    git(shallow, {"checkout", "-q", "-b", "task"});
    commit_file(shallow, "t.txt", "t\n", "task commit");
    // One commit ahead and none behind; the count must not need the history cut off below main.
    EXPECT_EQ(service_.get_branch_status(shallow, "task", "main"), std::make_pair(std::size_t{1}, std::size_t{0}));
    EXPECT_EQ(service_.get_branch_commits(shallow, "task", "main", std::nullopt, 10).size(), 1u);
    auto diffs = service_.get_diffs(BranchDiffTarget{shallow, "task", "main"}, std::nullopt);
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].new_path, "t.txt");
    // The source's head is the boundary commit itself, which the new task commit sits on directly.
    EXPECT_TRUE(service_.is_commit_ancestor(shallow, head(src), head(shallow)));
}

TEST_F(GitServiceTest, WorktreeConfigExtensionOpens) {
    auto repo = init_repo();
    // Extensions count only from format version 1 on, and a program that meets one it does not
    // know must refuse to open the repository. This must be set for the extension below to be
    // tested at all.
    git(repo, {"config", "core.repositoryformatversion", "1"});
    git(repo, {"config", "extensions.worktreeConfig", "true"});
    // With the extension on, --worktree writes to a separate per-worktree config file.
    git(repo, {"config", "--worktree", "core.sparseCheckout", "false"});
    EXPECT_EQ(service_.get_head_info(repo).branch, "main");
    commit_file(repo, "a.txt", "a\n", "more");
    EXPECT_EQ(service_.get_branch_commits(repo, "main", "main", std::nullopt, 5).size(), 0u);
    // Two files in the history: README.md from the first commit and a.txt.
    EXPECT_EQ(service_.collect_recent_file_stats(repo, 10).size(), 2u);
}

// Needs no repository, so it is a plain TEST without the fixture: the errors are built directly
// and only their texts and classification are checked.
TEST(GitServiceErrors, TextsAndGitHubMapping) {
    EXPECT_STREQ(GitServiceError::token_unavailable().what(), "No GitHub token available.");
    EXPECT_STREQ(GitServiceError::rebase_in_progress().what(), "Rebase in progress; resolve or abort it before retrying");
    EXPECT_STREQ(GitServiceError::worktree_dirty("b", "x, y").what(), "b has uncommitted changes: x, y");
    // The debug form names the kind and quotes its arguments, unlike the sentence from what().
    EXPECT_EQ(GitServiceError::worktree_dirty("b", "x").debug(), "WorktreeDirty(\"b\", \"x\")");
    auto cli = GitServiceError::git_cli(GitCliError::command_failed("The requested URL returned error: 403"));
    EXPECT_STREQ(cli.what(), "git command failed: The requested URL returned error: 403");
    EXPECT_EQ(classify_for_github(cli), GitHubFailure::InsufficientPermissions);
    // This message says "url" in lower case while the 403 one has "URL"; both must be recognised.
    EXPECT_EQ(classify_for_github(GitServiceError::git_cli(
                  GitCliError::command_failed("fatal: the requested url returned error: 404"))),
              GitHubFailure::RepoNotFoundOrNoAccess);
    EXPECT_EQ(classify_for_github(GitServiceError::git_cli(GitCliError::auth_failed("x"))), GitHubFailure::TokenInvalid);
    // An error that did not come from the git command line falls into the general GitService
    // category.
    EXPECT_EQ(classify_for_github(GitServiceError::branch_not_found("x")), GitHubFailure::GitService);
}

}  // namespace
}  // namespace orvanta::services
