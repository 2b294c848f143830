/*
 * Drives WorktreeManager against real git repositories and checks the result from outside, through
 * the files left on disk, the registrations git lists and the exit codes of git commands. Tests on
 * the fixture call the blocking methods directly or hand a coroutine to run_async, and they pass
 * an expected failure through error_of, which turns the thrown error into a value. Steps inside a
 * test build on each other, so moving one changes what the later checks prove. Marker files
 * written before a call and read after it show that a folder was not recreated or deleted on the
 * way.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "services/worktree_manager.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;

class WorktreeManagerTest : public test::GitFixture {
protected:
    // Returns the caught error by value, so its kind and text can be compared after the handler
    // has ended. An exception of another type is not caught and fails the test. If f returns
    // normally, the recorded failure is what counts, because the error handed back then has a kind
    // of its own that a later check may happen to match.
    template <class F>
    static WorktreeError error_of(F f) {
        try {
            f();
        } catch (const WorktreeError& e) {
            return e;
        }
        ADD_FAILURE() << "expected a WorktreeError";
        return WorktreeError::repository("none");
    }

    template <class Awaitable>
    static void run_async(Awaitable a) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
        // Must come before get(): this same thread drives the coroutine, so waiting on the future
        // first would block forever.
        io.run();
        // Rethrows whatever the coroutine threw, so its failure reaches the test.
        done.get();
    }

    // Counts the entries git lists under exactly this path. The comparison is by spelling, so wt
    // has to be written as git prints it; building it from the canonical root_ sees to that. 0
    // means not registered, and 2 would mean a duplicate.
    static std::size_t registrations(const fs::path& repo, const fs::path& wt) {
        std::size_t n = 0;
        for (const auto& e : GitCli().list_worktrees(repo)) n += fs::path(e.path) == wt ? 1 : 0;
        return n;
    }
};

TEST_F(WorktreeManagerTest, BaseFolderIsPrivateAndStable) {
    auto a = WorktreeManager::get_worktree_base_dir();
    auto b = WorktreeManager::get_worktree_base_dir();
    EXPECT_EQ(a, b);
    // The fixture points TMPDIR at root_ / "tmp", which is why the base folder is expected there.
    EXPECT_EQ(a, root_ / "tmp" / "orvanta" / "worktrees");
    struct stat st {};
    ASSERT_EQ(::stat(a.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions alone
    // to compare with owner-only 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Folders of ours that someone opened up are closed again.
    ::chmod(a.c_str(), 0777);
    ::chmod(a.parent_path().c_str(), 0777);
    // This call has to repair the modes itself, so it stands between the chmod calls and the loop
    // that reads both levels again.
    EXPECT_EQ(WorktreeManager::get_worktree_base_dir(), a);
    for (const auto& dir : {a, a.parent_path()}) {
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST_F(WorktreeManagerTest, CreateFindRecreateAndRemove) {
    auto repo = init_repo();
    fs::path wt = root_ / "worktrees" / "task-1";
    // The last argument asks for a new branch, here task-1 started from main.
    run_async(WorktreeManager::create_worktree(repo, "task-1", wt, "main", true));
    EXPECT_TRUE(fs::exists(wt / "README.md"));
    EXPECT_EQ(trimmed(git(wt, {"branch", "--show-current"})), "task-1");

    // In place: left alone, uncommitted work included.
    write(wt / "work.txt", "uncommitted\n");
    WorktreeManager::ensure_worktree_exists_blocking(repo, "task-1", wt);
    EXPECT_EQ(read(wt / "work.txt"), "uncommitted\n");

    // Folder removed by hand: recreated on the same branch.
    fs::remove_all(wt);
    WorktreeManager::ensure_worktree_exists_blocking(repo, "task-1", wt);
    EXPECT_TRUE(fs::exists(wt / "README.md"));
    // Deleting the folder by hand leaves its registration in the repository, so a count of 1 shows
    // that recreating it did not add a second entry.
    EXPECT_EQ(registrations(repo, wt), 1u);

    // Registration lost (pruned metadata): cleaned up and added again.
    fs::remove_all(repo / ".git" / "worktrees" / "task-1");
    // The folder and its files are still there; losing git's record alone is enough for it not to
    // count as in place.
    EXPECT_FALSE(WorktreeManager::is_worktree_in_place(repo, wt));
    WorktreeManager::ensure_worktree_exists_blocking(repo, "task-1", wt);
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(repo, wt));

    // Cleanup takes the folder first and the repository second, the reverse of the create and
    // ensure calls.
    run_async(WorktreeManager::cleanup_worktree(wt, repo));
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(registrations(repo, wt), 0u);
    EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / "task-1"));
    // Uses run instead of git so the exit code can be checked with its own message: rev-parse
    // --verify exits non-zero when the ref does not resolve.
    EXPECT_EQ(run(repo, {"rev-parse", "--verify", "-q", "refs/heads/task-1"}).exit_code, 0) << "the branch stays";
}

TEST_F(WorktreeManagerTest, SameNameInTwoFoldersIsFoundByPath) {
    auto repo = init_repo();
    fs::path first = root_ / "a" / "wt";
    // Both folders end in "wt", the name git takes for a worktree's administrative folder, so a
    // lookup by that name alone would confuse the two.
    fs::path second = root_ / "b" / "wt";
    WorktreeManager::create_worktree_blocking(repo, "first", first, "main", true);
    WorktreeManager::create_worktree_blocking(repo, "second", second, "main", true);
    // git named the second administrative folder "wt1"; both are in place.
    write(second / "work.txt", "uncommitted\n");
    write(first / "work.txt", "mine\n");
    // If second were matched against the entry called "wt", which belongs to first, it would look
    // misplaced and could be recreated, losing work.txt.
    WorktreeManager::ensure_worktree_exists_blocking(repo, "second", second);
    WorktreeManager::ensure_worktree_exists_blocking(repo, "first", first);
    EXPECT_EQ(read(second / "work.txt"), "uncommitted\n");
    EXPECT_EQ(read(first / "work.txt"), "mine\n");

    // Removing one leaves the other's registration alone.
    WorktreeManager::cleanup_worktree_blocking(second, repo);
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(repo, first));
    EXPECT_EQ(trimmed(git(first, {"branch", "--show-current"})), "first");
}

TEST_F(WorktreeManagerTest, ConcurrentEnsureCallsSerialise) {
    auto repo = init_repo();
    // The branch is made beforehand, since the ensure call takes no base to start one from.
    git(repo, {"branch", "task"});
    fs::path wt = root_ / "worktrees" / "task";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // An exception leaving a thread's function would end the whole test program, so each
            // thread turns it into a recorded failure.
            try {
                WorktreeManager::ensure_worktree_exists_blocking(repo, "task", wt);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    // The threads hold references to repo, wt and failures, so all of them must end before the
    // results are read or the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registrations(repo, wt), 1u);
    EXPECT_TRUE(fs::exists(wt / "README.md"));
}

TEST_F(WorktreeManagerTest, CreationFailures) {
    auto repo = init_repo();
    git(repo, {"branch", "exists"});
    fs::path wt = root_ / "worktrees" / "exists";
    // The name "exists" is already a branch, so asking for a new one fails, and the attempt must
    // leave no folder behind.
    auto e = error_of([&] { WorktreeManager::create_worktree_blocking(repo, "exists", wt, "main", true); });
    EXPECT_EQ(e.kind(), WorktreeError::Kind::GitService);
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_STREQ(error_of([&] { WorktreeManager::create_worktree_blocking(repo, "new", wt, "no-base", true); }).what(),
                 "Branch not found: no-base");

    // The path ends in "..", which gives no usable folder name, so it is rejected as invalid.
    auto invalid = error_of([&] { WorktreeManager::ensure_worktree_exists_blocking(repo, "exists", root_ / ".."); });
    EXPECT_STREQ(invalid.what(), "Invalid path: Invalid worktree path");

    // Both attempts fail: the branch is already checked out in the main checkout.
    auto both = error_of([&] { WorktreeManager::ensure_worktree_exists_blocking(repo, "main", root_ / "wt-main"); });
    EXPECT_EQ(both.kind(), WorktreeError::Kind::GitCli);
    // rfind with position 0 tests only for the prefix. What follows is git's own message, which is
    // not pinned here.
    EXPECT_EQ(std::string(both.what()).rfind("Git CLI error: git command failed: ", 0), 0u) << both.what();
}

TEST_F(WorktreeManagerTest, CleanupEdgeCases) {
    auto repo = init_repo();
    fs::path wt = root_ / "worktrees" / "gone";
    WorktreeManager::create_worktree_blocking(repo, "gone", wt, "main", true);
    fs::remove_all(wt);
    // The folder is already gone, yet cleanup still has to remove the administrative folder left
    // in the repository.
    WorktreeManager::cleanup_worktree_blocking(wt, repo);
    EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / "gone"));

    fs::path loose = root_ / "loose" / "folder";
    write(loose / "file.txt", "x\n");
    // This folder lies outside the repository and none is given, so it is simply deleted. Folders
    // inside a main checkout are refused even when no repository is given.
    WorktreeManager::cleanup_worktree_blocking(loose, std::nullopt);
    EXPECT_FALSE(fs::exists(loose));
    // Passes by not throwing: cleaning up a folder that was never there is no error.
    WorktreeManager::cleanup_worktree_blocking(root_ / "never-existed", std::nullopt);

    // Discovered from the folder itself.
    fs::path found = root_ / "worktrees" / "found";
    WorktreeManager::create_worktree_blocking(repo, "found", found, "main", true);
    WorktreeManager::cleanup_worktree_blocking(found, std::nullopt);
    EXPECT_FALSE(fs::exists(found));
    // Deleting the folder alone would leave the entry behind, so 0 shows that the repository was
    // found without being named.
    EXPECT_EQ(registrations(repo, found), 0u);

    // The repository's own checkout is never deleted.
    auto self = error_of([&] { WorktreeManager::cleanup_worktree_blocking(repo, repo); });
    EXPECT_EQ(self.kind(), WorktreeError::Kind::Repository);
    EXPECT_TRUE(fs::exists(repo / "README.md"));

    // A bare repository has no working folder.
    auto bare = init_bare();
    fs::path other = root_ / "other" / "wt";
    write(other / "f", "x");
    EXPECT_STREQ(error_of([&] { WorktreeManager::cleanup_worktree_blocking(other, bare); }).what(),
                 "Repository error: Repository has no working directory");
    // The refusal has to come before any deletion.
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(WorktreeManagerTest, BatchCleanupGoesOnAfterAFailure) {
    auto repo = init_repo();
    fs::path a = root_ / "worktrees" / "a";
    fs::path b = root_ / "worktrees" / "b";
    WorktreeManager::create_worktree_blocking(repo, "a", a, "main", true);
    WorktreeManager::create_worktree_blocking(repo, "b", b, "main", true);
    // The bad item stands first, so the two after it are reached only if the batch carries on. The
    // last one names no repository, which covers both forms of the field.
    std::vector<WorktreeCleanup> items = {
        {root_ / "..", "00000000-0000-0000-0000-000000000001", repo},
        {a, "00000000-0000-0000-0000-000000000002", repo},
        {b, "00000000-0000-0000-0000-000000000003", std::nullopt},
    };
    // run_async would rethrow an error from the coroutine, so the batch must also keep the first
    // item's failure to itself.
    run_async(WorktreeManager::cleanup_worktrees_direct(items));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

TEST_F(WorktreeManagerTest, FoldersAreKeyedByRepository) {
    auto a = init_repo("a");
    auto b = init_repo("b");
    const auto base = WorktreeManager::get_worktree_base_dir();
    const auto for_a = WorktreeManager::worktree_path_for(a, "task-1");
    EXPECT_EQ(for_a.parent_path(), base);
    // The folder name is the branch followed by a dash and a part that differs between
    // repositories, as the comparison with b below shows.
    EXPECT_EQ(for_a.filename().string().rfind("task-1-", 0), 0u) << for_a;
    EXPECT_NE(for_a, WorktreeManager::worktree_path_for(b, "task-1"));
    // One repository, however its path is written, has one folder per branch.
    fs::create_directory_symlink(a, root_ / "link-to-a");
    EXPECT_EQ(WorktreeManager::worktree_path_for(root_ / "link-to-a", "task-1"), for_a);
    // Appending an empty component only adds a trailing separator, so this is the same folder
    // spelled differently.
    EXPECT_EQ(WorktreeManager::worktree_path_for(a / "", "task-1"), for_a);
    // A slash in the branch name becomes a folder level: feature/x lands below base / "feature",
    // not directly in base.
    EXPECT_EQ(WorktreeManager::worktree_path_for(a, "feature/x").parent_path(), base / "feature");
}

// Two repositories pointed at one folder: neither accepts nor deletes the other's checkout.
TEST_F(WorktreeManagerTest, AnotherRepositorysCheckoutIsNeitherAcceptedNorRemoved) {
    auto a = init_repo("a");
    auto b = init_repo("b");
    // Gives b a branch of the same name, so its refusal below cannot come merely from a missing
    // branch.
    git(b, {"branch", "task"});
    const fs::path shared = root_ / "worktrees" / "task";
    WorktreeManager::create_worktree_blocking(a, "task", shared, "main", true);
    write(shared / "untracked.txt", "a's work\n");

    // The unary plus turns each captureless lambda into a plain function pointer. Every lambda has
    // a type of its own, and the braced list needs one common type.
    for (auto attempt : {+[](const fs::path& repo, const fs::path& wt) {
                             WorktreeManager::ensure_worktree_exists_blocking(repo, "task", wt);
                         },
                         +[](const fs::path& repo, const fs::path& wt) {
                             WorktreeManager::cleanup_worktree_blocking(wt, repo);
                         },
                         +[](const fs::path&, const fs::path& wt) {
                             // The repository is gone: only its own worktrees may be deleted.
                             WorktreeManager::cleanup_worktree_blocking(wt, wt.parent_path() / "moved-away");
                         }}) {
        // Each attempt is called with b, though the third ignores it and passes a repository path
        // that does not exist.
        auto e = error_of([&] { attempt(b, shared); });
        EXPECT_EQ(e.kind(), WorktreeError::Kind::Repository) << e.what();
        EXPECT_EQ(read(shared / "untracked.txt"), "a's work\n");
    }
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(a, shared));
    EXPECT_FALSE(WorktreeManager::is_worktree_in_place(b, shared));

    // a's folder vanished and b put its checkout there: a's registration still names
    // the folder, but the folder names b, so a does not take it.
    fs::remove_all(shared);
    // git in b knows nothing of a's registration, so it accepts the vacant path.
    git(b, {"worktree", "add", "-q", shared.string(), "task"});
    write(shared / "untracked.txt", "b's work\n");
    EXPECT_FALSE(WorktreeManager::is_worktree_in_place(a, shared));
    auto e = error_of([&] { WorktreeManager::ensure_worktree_exists_blocking(a, "task", shared); });
    EXPECT_EQ(e.kind(), WorktreeError::Kind::Repository) << e.what();
    EXPECT_EQ(read(shared / "untracked.txt"), "b's work\n");
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(b, shared));
}

TEST_F(WorktreeManagerTest, OnlyEmptyOrOwnFoldersAreReplaced) {
    auto repo = init_repo();
    git(repo, {"branch", "task"});
    // Something the user keeps there, not a worktree at all.
    const fs::path kept = root_ / "worktrees" / "kept";
    write(kept / "notes.txt", "mine\n");
    EXPECT_EQ(error_of([&] { WorktreeManager::ensure_worktree_exists_blocking(repo, "task", kept); }).kind(),
              WorktreeError::Kind::Repository);
    EXPECT_EQ(read(kept / "notes.txt"), "mine\n");

    // An empty folder holds nothing to lose.
    const fs::path empty = root_ / "worktrees" / "empty";
    fs::create_directories(empty);
    // The branch is still free, because the refused attempt on kept must not have checked it out.
    WorktreeManager::ensure_worktree_exists_blocking(repo, "task", empty);
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(repo, empty));

    // A link in the way goes, what it leads to stays.
    git(repo, {"branch", "other"});
    const fs::path link = root_ / "worktrees" / "link";
    fs::create_directory_symlink(kept, link);
    WorktreeManager::ensure_worktree_exists_blocking(repo, "other", link);
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(repo, link));
    EXPECT_EQ(read(kept / "notes.txt"), "mine\n");
}

TEST_F(WorktreeManagerTest, NothingInsideTheMainCheckoutIsRemoved) {
    auto repo = init_repo();
    write(repo / "src" / "main.cpp", "int main() {}\n");
    write(repo / "build" / "out.txt", "untracked\n");
    // Covers a folder with tracked files, one with untracked files, and the latter again with a
    // "." step in its path.
    for (const auto& inside : {repo / "src", repo / "build", repo / "." / "build"}) {
        SCOPED_TRACE(inside.string());
        // Without a repository given, the refusal has to rest on what the folder itself shows.
        // Three folders with two forms each make six refusals.
        for (const auto& given : {std::optional<fs::path>(repo), std::optional<fs::path>()}) {
            auto e = error_of([&] { WorktreeManager::cleanup_worktree_blocking(inside, given); });
            EXPECT_EQ(e.kind(), WorktreeError::Kind::Repository) << e.what();
        }
    }
    EXPECT_EQ(read(repo / "src" / "main.cpp"), "int main() {}\n");
    EXPECT_EQ(read(repo / "build" / "out.txt"), "untracked\n");
}

TEST_F(WorktreeManagerTest, FreeSlotsSkipTakenBranchesAndForeignFolders) {
    auto repo = init_repo();
    auto other = init_repo("other");
    auto first = WorktreeManager::free_worktree_slot(repo, "task", true);
    EXPECT_EQ(first.branch, "task");
    EXPECT_EQ(first.path, WorktreeManager::worktree_path_for(repo, "task"));
    // The call only picks names. The git branch command below would fail if it had already created
    // the branch.
    EXPECT_FALSE(first.branch_exists);

    // An earlier attempt left the branch: a new chat gets the next name.
    git(repo, {"branch", "task"});
    auto second = WorktreeManager::free_worktree_slot(repo, "task", true);
    EXPECT_EQ(second.branch, "task-2");
    EXPECT_EQ(second.path, WorktreeManager::worktree_path_for(repo, "task-2"));

    // A chat that has its branch keeps it; a folder someone else holds is passed over,
    // while this repository's own worktree there is taken as it is.
    write(WorktreeManager::worktree_path_for(repo, "task") / "x", "x");
    auto kept = WorktreeManager::free_worktree_slot(repo, "task", false);
    EXPECT_EQ(kept.branch, "task");
    EXPECT_TRUE(kept.branch_exists);
    // Here the branch stays "task" and only the folder gets "-2", added at the very end of its
    // name. When the branch itself is taken, the folder is instead derived from the new branch
    // "task-2". Joining native strings avoids adding a path component.
    EXPECT_EQ(kept.path.native(), WorktreeManager::worktree_path_for(repo, "task").native() + "-2");
    // The foreign folder must go first, since ensure refuses a non-empty folder that is not a
    // worktree.
    fs::remove_all(WorktreeManager::worktree_path_for(repo, "task"));
    WorktreeManager::ensure_worktree_exists_blocking(repo, "task", WorktreeManager::worktree_path_for(repo, "task"));
    EXPECT_EQ(WorktreeManager::free_worktree_slot(repo, "task", false).path,
              WorktreeManager::worktree_path_for(repo, "task"));
    EXPECT_NE(WorktreeManager::free_worktree_slot(other, "task", true).path,
              WorktreeManager::worktree_path_for(repo, "task"));
}

TEST(WorktreeErrorTexts, Variants) {
    EXPECT_STREQ(WorktreeError::task_join("panic").what(), "Task join error: panic");
    // The text after the prefix is the message passed in, not the one the error code would give.
    EXPECT_STREQ(WorktreeError::io(std::make_error_code(std::errc::permission_denied), "denied").what(),
                 "IO error: denied");
    // debug() names the variant and quotes its text, while what() gives the readable prefix.
    EXPECT_EQ(WorktreeError::git_cli("x").debug(), "GitCli(\"x\")");
    // A git message's line break stays one escaped line in the log.
    EXPECT_EQ(WorktreeError::git_cli("fatal: a\nb \"c\"").debug(), "GitCli(\"fatal: a\\nb \\\"c\\\"\")");
    // A git service error keeps its own text without a prefix, unlike the IO and join errors
    // above.
    EXPECT_STREQ(WorktreeError::git_service(GitServiceError::branch_not_found("b")).what(), "Branch not found: b");
}

}  // namespace
}  // namespace orvanta::services
