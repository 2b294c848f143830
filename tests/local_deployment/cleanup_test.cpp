// The clean-up passes and the task plan file, on real worktrees.

#include "local_deployment/fixture.hpp"

#include <mutex>

#include "db/models/workflows.hpp"
#include "services/worktree_manager.hpp"
#include "utils/text.hpp"

namespace orvanta::testing {
namespace {

// Notes the titles it is given and archives nothing. The tasks therefore stay idle in the
// database, which the batch test below depends on.
class RecordingArchiver final : public deployment::TaskArchiver {
public:
    boost::asio::awaitable<std::size_t> archive_task(models::Task task) override {
        // Nothing is awaited while the lock is held, so the coroutine cannot be suspended with it.
        std::lock_guard lock(mu);
        archived.push_back(task.title);
        co_return 0;
    }
    std::mutex mu;
    std::vector<std::string> archived;
};

// Joins title and message with a bar, so one comparison covers both. The notification settings are
// ignored.
class RecordingNotifications final : public deployment::NotificationService {
public:
    boost::asio::awaitable<void> notify(services::config::NotificationConfig, std::string title,
                                        std::string message) override {
        std::lock_guard lock(mu);
        sent.push_back(title + "|" + message);
        co_return;
    }
    // Halted runs are not recorded, which leaves sent to the archive notices that the tests count.
    boost::asio::awaitable<void> notify_execution_halted(models::ExecutionContext) override { co_return; }
    std::mutex mu;
    std::vector<std::string> sent;
};

class CleanupTest : public DeploymentFixture {};

// The first pass is the control: it must leave a chat alone whose folder is still there. Only then
// does the removal show that the missing folder is what sets the mark.
TEST_F(CleanupTest, WorktreeRemovedByHandIsMarkedDeleted) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    loop_.run(container().check_externally_deleted_worktrees());
    EXPECT_FALSE(loop_.run(models::Chat::find_by_id(pool(), chat.id))->worktree_deleted);
    std::filesystem::remove_all(*chat.container_ref);
    loop_.run(container().check_externally_deleted_worktrees());
    EXPECT_TRUE(loop_.run(models::Chat::find_by_id(pool(), chat.id))->worktree_deleted);
}

// The chats of a pass are marked together: every one whose folder is gone, and no other.
TEST_F(CleanupTest, OnePassMarksEveryChatWhoseWorktreeIsGone) {
    start();
    auto project = make_project();
    std::vector<models::Chat> chats;
    for (int i = 0; i < 5; ++i) chats.push_back(chat_with_worktree(make_task(project, "task " + std::to_string(i))));
    // Chats 1 and 4 keep their folders, so the marked ones are neither all nor one unbroken run;
    // marking a whole range would fail.
    for (int i : {0, 2, 3}) std::filesystem::remove_all(*chats[static_cast<std::size_t>(i)].container_ref);
    loop_.run(container().check_externally_deleted_worktrees());
    for (int i = 0; i < 5; ++i) {
        const bool gone = i == 0 || i == 2 || i == 3;
        EXPECT_EQ(loop_.run(models::Chat::find_by_id(pool(), chats[static_cast<std::size_t>(i)].id))->worktree_deleted,
                  gone)
            << i;
    }
}

// Both tasks are equally old and both have a worktree. The one difference is an unsaved file, so
// that alone must keep the dirty task from the archiver.
TEST_F(CleanupTest, AutoArchiveKeepsTasksWithUncommittedWork) {
    auto archiver = std::make_shared<RecordingArchiver>();
    auto notifications = std::make_shared<RecordingNotifications>();
    deployment::DeploymentHooks hooks;
    hooks.archiver = archiver;
    hooks.notifications = notifications;
    start(hooks);
    auto project = make_project();
    auto dirty = make_task(project, "Dirty task");
    auto clean = make_task(project, "Clean task");
    auto dirty_chat = chat_with_worktree(dirty);
    chat_with_worktree(clean);
    write_file(std::filesystem::path(*dirty_chat.container_ref) / "unsaved.txt", "work in progress");
    // The age is written straight into the table, after the rest of the setup so that no later
    // write makes the tasks recent again. No period is set here: the configured default has to be
    // shorter than 30 days.
    loop_.run(pool().run([](db::sqlite::Connection& c) {
        c.execute("UPDATE tasks SET updated_at = datetime('now', '-30 days')");
    }));

    loop_.run(container().auto_archive_inactive_tasks());
    EXPECT_EQ(archiver->archived, std::vector<std::string>{"Clean task"});
    ASSERT_EQ(notifications->sent.size(), 1u);
    EXPECT_EQ(notifications->sent[0], "Task Auto-Archived|'Clean task' was auto-archived due to inactivity");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*dirty_chat.container_ref) / "unsaved.txt"));
}

// More idle tasks than one batch holds: every one is handed to the archiver
// once, longest idle first, also when the archiver leaves them as they were
// (a pass that looked for "what is still idle" would never end).
TEST_F(CleanupTest, AutoArchiveGoesThroughEveryIdleTaskOnceInBatches) {
    auto archiver = std::make_shared<RecordingArchiver>();
    auto notifications = std::make_shared<RecordingNotifications>();
    deployment::DeploymentHooks hooks;
    hooks.archiver = archiver;
    hooks.notifications = notifications;
    // Set before start, so that no periodic pass hands tasks to the same archiver while the list
    // is still being built; that would upset the exact comparison below.
    defer_periodic_cleanup_ = true;
    start(hooks);
    auto project = make_project();
    std::vector<std::string> want;
    for (int i = 0; i < 120; ++i) {
        auto task = make_task(project, "idle " + std::to_string(i));
        loop_.run(pool().run([&](db::sqlite::Connection& c) {
            // Each task is one minute younger than the one before: task 0 is 30 days old, task 119
            // is 119 minutes short of that. All are still long idle, and the order of creation is
            // also the order from longest idle.
            c.execute("UPDATE tasks SET updated_at = datetime('now', '-30 days', ?) WHERE id = ?",
                      "+" + std::to_string(i) + " minutes", task.id);
        }));
        want.push_back(task.title);
    }
    // A task that was just made must be left out, so it is not added to want.
    make_task(project, "fresh");

    loop_.run(container().auto_archive_inactive_tasks());
    // Comparing whole vectors checks the order as well as the count, so a task skipped or repeated
    // at the edge of a batch shows up.
    EXPECT_EQ(archiver->archived, want);
    EXPECT_EQ(notifications->sent.size(), want.size());
}

// Tasks 300 days old would be past the period of the other tests by far, so the empty list is owed
// to the setting and not to their age.
TEST_F(CleanupTest, AutoArchiveNeverArchivesNothing) {
    auto archiver = std::make_shared<RecordingArchiver>();
    deployment::DeploymentHooks hooks;
    hooks.archiver = archiver;
    start(hooks);
    // The setting is changed on the running deployment, so the pass has to read it when it is
    // called.
    deployment_->config()->write([](auto& c) { c.auto_archive_after = services::config::AutoArchiveAfter::Never; });
    make_task(make_project());
    loop_.run(pool().run([](db::sqlite::Connection& c) {
        c.execute("UPDATE tasks SET updated_at = datetime('now', '-300 days')");
    }));
    loop_.run(container().auto_archive_inactive_tasks());
    EXPECT_TRUE(archiver->archived.empty());
}

// What an earlier failed attempt or another program left must neither fail the
// creation for good nor be deleted by it.
TEST_F(CleanupTest, CreationPassesOverTakenBranchesAndFoldersOfOthers) {
    start();
    auto task = make_task(make_project());
    // Builds the name the container would try first from the task's title and id. It must match
    // the container's own rule, or the obstacles below would stand in nobody's way.
    const std::string name = utils::text::git_branch_id(task.title) + "-" + utils::text::short_uuid(task.id);
    sh("git branch " + name, repo_);
    // The second obstacle waits behind the first: with the plain branch name taken, the container
    // moves on to "-2", and the folder for that name is already in use.
    const auto occupied = services::WorktreeManager::worktree_path_for(repo_, name + "-2");
    write_file(occupied / "keep.txt", "someone else's\n");

    auto chat = chat_with_worktree(task);
    ASSERT_TRUE(chat.branch && chat.container_ref);
    EXPECT_EQ(*chat.branch, name + "-2");
    // Branch and folder are numbered apart. For a name x, branch x is taken, so the branch is x-2;
    // folder x-2 is occupied, so the folder is x-2-2.
    EXPECT_EQ(*chat.container_ref, occupied.string() + "-2");
    EXPECT_EQ(trim(sh("git branch --show-current", *chat.container_ref)), name + "-2");
    EXPECT_EQ(read_file(occupied / "keep.txt"), "someone else's\n");

    // A chat that has its branch but lost its folder gets it back on that branch.
    auto second = make_chat(task);
    // Here the taken branch is recorded as the chat's own, so it has to be checked out again and
    // not passed over for a numbered one. The chat is then reread, because create works from the
    // object it is given.
    loop_.run(models::Chat::update_branch(pool(), second.id, name));
    second = *loop_.run(models::Chat::find_by_id(pool(), second.id));
    const std::string folder = loop_.run(container().create(second));
    EXPECT_EQ(trim(sh("git branch --show-current", folder)), name);

    // A recorded folder that is not a worktree of the project is not taken for one.
    const auto stranger = env_.root() / "stranger";
    write_file(stranger / "keep.txt", "not a worktree\n");
    auto third = make_chat(task);
    // The folder exists, so a mere check for existence would accept it and the agent would work in
    // a stranger's directory.
    loop_.run(models::Chat::update_container_ref(pool(), third.id, stranger.string()));
    third = *loop_.run(models::Chat::find_by_id(pool(), third.id));
    const std::string own = loop_.run(container().create(third));
    EXPECT_NE(own, stranger.string());
    // README.md comes from the repository, so its presence shows a real checkout.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(own) / "README.md"));
    EXPECT_EQ(read_file(stranger / "keep.txt"), "not a worktree\n");
}

// Sets three folders side by side under one base: a worktree no chat refers to, a plain folder git
// knows nothing of, and a chat's own worktree. The first alone may go.
TEST_F(CleanupTest, OrphanPassRemovesOnlyUnreferencedWorktreesOfItsOwnProjects) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    const auto base = services::WorktreeManager::get_worktree_base_dir();
    const auto orphan = base / "orphan-branch";
    // Made with git directly, so the project's repository lists it while no chat in the database
    // does.
    sh("git worktree add -q -b orphan-branch " + orphan.string(), repo_);
    const auto foreign = base / "someone-elses";
    std::filesystem::create_directories(foreign);
    write_file(foreign / "file.txt", "not ours");

    ::setenv("ENABLE_WORKTREE_ORPHAN_CLEANUP", "0", 1);
    // With the variable at 0 the pass must leave the orphan. The same deployment then sees 1, so
    // the value has to be read on each pass and not kept from the start.
    loop_.run(container().cleanup_orphaned_worktrees());
    EXPECT_TRUE(std::filesystem::exists(orphan));

    ::setenv("ENABLE_WORKTREE_ORPHAN_CLEANUP", "1", 1);
    loop_.run(container().cleanup_orphaned_worktrees());
    ::unsetenv("ENABLE_WORKTREE_ORPHAN_CLEANUP");
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_TRUE(std::filesystem::exists(foreign / "file.txt"));
    EXPECT_TRUE(std::filesystem::exists(*chat.container_ref));
    // Git's own list is checked too: deleting just the folder would leave its entry behind.
    EXPECT_EQ(sh("git worktree list --porcelain", repo_).find("orphan-branch"), std::string::npos);
}

TEST_F(CleanupTest, PlanFileIsWrittenFromTheWorkflow) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    loop_.run(models::Workflow::upsert_default(pool(), "default-test", "Test", "# Plan\n\n## Step one\n"));
    const std::filesystem::path worktree(*chat.container_ref);
    // An unknown workflow is no error: the call returns and writes no file.
    loop_.run(container().create_task_plan_file(task, worktree, "unknown-workflow"));
    const auto root = deployment_->config()->read([](const auto& c) { return c.task_specs_root_folder; });
    // The plan lies in the worktree under the configured root, in a folder named after the chat's
    // branch, so plans of different branches do not collide.
    const auto plan = worktree / root / *chat.branch / "plan.md";
    EXPECT_FALSE(std::filesystem::exists(plan));
    loop_.run(container().create_task_plan_file(task, worktree, "default-test"));
    EXPECT_EQ(read_file(plan), "# Plan\n\n## Step one\n");
    write_file(plan, "edited");
    // Writing again replaces the edited text: the stored workflow wins over what is in the file.
    loop_.run(container().create_task_plan_file(task, worktree, "default-test"));
    EXPECT_EQ(read_file(plan), "# Plan\n\n## Step one\n");
}

TEST_F(CleanupTest, CopyFilesCopiesListedFilesAndRefusesEscapes) {
    start();
    write_file(repo_ / ".env", "SECRET=1");
    write_file(repo_ / "config" / "local.json", "{}");
    write_file(env_.root() / "outside.txt", "outside");
    const auto target = env_.root() / "target";
    std::filesystem::create_directories(target);
    // The list is split at commas and newlines, blanks around a name are cut and empty entries
    // skipped, which leaves four names. The two that lead out of the project are passed over
    // without an error.
    loop_.run(container().copy_project_files(repo_, target, " .env ,, config/local.json,\n../outside.txt, /etc/passwd"));
    EXPECT_EQ(read_file(target / ".env"), "SECRET=1");
    // The target began empty, so the config folder had to be created along with the file.
    EXPECT_EQ(read_file(target / "config" / "local.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(env_.root() / "target" / ".." / "outside.txt.copy"));
    EXPECT_FALSE(std::filesystem::exists(target / "etc"));
    try {
        // Unlike a path that leads outside, a listed file that is missing raises an error. FAIL
        // returns from the test and does not throw, so the handler below cannot swallow it.
        loop_.run(container().copy_project_files(repo_, target, "missing.txt, .env"));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        EXPECT_NE(std::string(e.what()).find("does not exist in the project directory"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvanta::testing
