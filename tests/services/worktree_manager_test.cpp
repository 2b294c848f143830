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
        io.run();
        done.get();
    }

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
    EXPECT_EQ(a, root_ / "tmp" / "orvanta" / "worktrees");
    struct stat st {};
    ASSERT_EQ(::stat(a.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WorktreeManagerTest, CreateFindRecreateAndRemove) {
    auto repo = init_repo();
    fs::path wt = root_ / "worktrees" / "task-1";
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
    EXPECT_EQ(registrations(repo, wt), 1u);

    // Registration lost (pruned metadata): cleaned up and added again.
    fs::remove_all(repo / ".git" / "worktrees" / "task-1");
    EXPECT_FALSE(WorktreeManager::is_worktree_in_place(repo, wt));
    WorktreeManager::ensure_worktree_exists_blocking(repo, "task-1", wt);
    EXPECT_TRUE(WorktreeManager::is_worktree_in_place(repo, wt));

    run_async(WorktreeManager::cleanup_worktree(wt, repo));
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(registrations(repo, wt), 0u);
    EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / "task-1"));
    EXPECT_EQ(run(repo, {"rev-parse", "--verify", "-q", "refs/heads/task-1"}).exit_code, 0) << "the branch stays";
}

TEST_F(WorktreeManagerTest, SameNameInTwoFoldersIsFoundByPath) {
    auto repo = init_repo();
    fs::path first = root_ / "a" / "wt";
    fs::path second = root_ / "b" / "wt";
    WorktreeManager::create_worktree_blocking(repo, "first", first, "main", true);
    WorktreeManager::create_worktree_blocking(repo, "second", second, "main", true);
    // git named the second administrative folder "wt1"; both are in place.
    write(second / "work.txt", "uncommitted\n");
    write(first / "work.txt", "mine\n");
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
    git(repo, {"branch", "task"});
    fs::path wt = root_ / "worktrees" / "task";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            try {
                WorktreeManager::ensure_worktree_exists_blocking(repo, "task", wt);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registrations(repo, wt), 1u);
    EXPECT_TRUE(fs::exists(wt / "README.md"));
}

TEST_F(WorktreeManagerTest, CreationFailures) {
    auto repo = init_repo();
    git(repo, {"branch", "exists"});
    fs::path wt = root_ / "worktrees" / "exists";
    auto e = error_of([&] { WorktreeManager::create_worktree_blocking(repo, "exists", wt, "main", true); });
    EXPECT_EQ(e.kind(), WorktreeError::Kind::GitService);
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_STREQ(error_of([&] { WorktreeManager::create_worktree_blocking(repo, "new", wt, "no-base", true); }).what(),
                 "Branch not found: no-base");

    auto invalid = error_of([&] { WorktreeManager::ensure_worktree_exists_blocking(repo, "exists", root_ / ".."); });
    EXPECT_STREQ(invalid.what(), "Invalid path: Invalid worktree path");

    // Both attempts fail: the branch is already checked out in the main checkout.
    auto both = error_of([&] { WorktreeManager::ensure_worktree_exists_blocking(repo, "main", root_ / "wt-main"); });
    EXPECT_EQ(both.kind(), WorktreeError::Kind::GitCli);
    EXPECT_EQ(std::string(both.what()).rfind("Git CLI error: git command failed: ", 0), 0u) << both.what();
}

TEST_F(WorktreeManagerTest, CleanupEdgeCases) {
    auto repo = init_repo();
    fs::path wt = root_ / "worktrees" / "gone";
    WorktreeManager::create_worktree_blocking(repo, "gone", wt, "main", true);
    fs::remove_all(wt);
    WorktreeManager::cleanup_worktree_blocking(wt, repo);
    EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / "gone"));

    fs::path loose = root_ / "loose" / "folder";
    write(loose / "file.txt", "x\n");
    WorktreeManager::cleanup_worktree_blocking(loose, std::nullopt);
    EXPECT_FALSE(fs::exists(loose));
    WorktreeManager::cleanup_worktree_blocking(root_ / "never-existed", std::nullopt);

    // Discovered from the folder itself.
    fs::path found = root_ / "worktrees" / "found";
    WorktreeManager::create_worktree_blocking(repo, "found", found, "main", true);
    WorktreeManager::cleanup_worktree_blocking(found, std::nullopt);
    EXPECT_FALSE(fs::exists(found));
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
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(WorktreeManagerTest, BatchCleanupGoesOnAfterAFailure) {
    auto repo = init_repo();
    fs::path a = root_ / "worktrees" / "a";
    fs::path b = root_ / "worktrees" / "b";
    WorktreeManager::create_worktree_blocking(repo, "a", a, "main", true);
    WorktreeManager::create_worktree_blocking(repo, "b", b, "main", true);
    std::vector<WorktreeCleanup> items = {
        {root_ / "..", "00000000-0000-0000-0000-000000000001", repo},
        {a, "00000000-0000-0000-0000-000000000002", repo},
        {b, "00000000-0000-0000-0000-000000000003", std::nullopt},
    };
    run_async(WorktreeManager::cleanup_worktrees_direct(items));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

TEST(WorktreeErrorTexts, Variants) {
    EXPECT_STREQ(WorktreeError::task_join("panic").what(), "Task join error: panic");
    EXPECT_STREQ(WorktreeError::io(std::make_error_code(std::errc::permission_denied), "denied").what(),
                 "IO error: denied");
    EXPECT_EQ(WorktreeError::git_cli("x").debug(), "GitCli(\"x\")");
    EXPECT_STREQ(WorktreeError::git_service(GitServiceError::branch_not_found("b")).what(), "Branch not found: b");
}

}  // namespace
}  // namespace orvanta::services
