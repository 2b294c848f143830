/*
 * Checks that archiving a task takes its whole tree of subtasks along, stops their chats and
 * removes their worktrees, and that unarchiving brings it all back. Tasks are created and started
 * through WorkflowTaskService on a real git repository, then handed to TaskService. The effects
 * are read from four places: the database rows, the folders on disk, the stopped list of
 * container_ and the patches gathered in events_. Subtasks hang on a chat of their parent, not on
 * the parent task, so a parent has to be started before its child is created.
 */
#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "services/task/task_service.hpp"
#include "services/task/workflow_task.hpp"
#include "task_test_support.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using services::task::TaskService;

class TaskArchiveTest : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        repo_ = init_repo();
        project_ = make_project(repo_);
        // started_task() refers to the workflow as "wf" and starts its step by the title "One", so
        // both names must stay in step with this text.
        add_workflow("wf", "# F\n## Workflow Steps\n### [ ] Step: One\nDo it.\n");
        service_ = std::make_unique<services::task::WorkflowTaskService>(db_, config_, container_);
    }

    // A workflow task whose first step runs in a chat that shares the task worktree.
    std::pair<Task, Chat> started_task(const std::string& title, std::optional<Uuid> parent_chat = std::nullopt) {
        db::models::CreateTask r;
        r.project_id = project_.id;
        r.title = title;
        r.workflow_id = "wf";
        // Without a parent chat the task is the root of its own tree; with one it becomes a
        // subtask of the task that chat belongs to.
        r.parent_chat_id = parent_chat;
        r.default_executor_profile_id = claude();
        auto [task, root] = await(service_->initialize_workflow_task(r, Uuid::new_v4(), "main", {}));
        // The root chat made during initialization already knows the worktree path, and the step
        // is started in that same folder.
        const fs::path worktree(*root.container_ref);
        auto [t, step] = await(service_->start_step(task, worktree, "One", std::nullopt, std::nullopt, true));
        // The chat handed back is the step's, not the root chat; the tests use its id as the
        // parent of further tasks.
        return {task, step};
    }

    // Returns the full history on every call, not just what is new, so later checks have to skip
    // the entries already seen.
    std::vector<std::string> patch_ops() {
        std::vector<std::string> ops;
        for (const auto& msg : events_.get_history()) {
            const auto j = msg.to_json();
            ops.push_back(j.dump());
        }
        return ops;
    }

    fs::path repo_;
    db::models::Project project_;
    std::unique_ptr<services::task::WorkflowTaskService> service_;
    utils::msg_store::MsgStore events_;
};

TEST_F(TaskArchiveTest, ArchiveStopsRemovesWorktreesKeepsBranchesAndUnarchiveRestores) {
    // Builds a chain three deep, each task hanging on the step chat of the one before.
    auto [parent, parent_chat] = started_task("Parent");
    auto [child, child_chat] = started_task("Child", parent_chat.id);
    auto [grandchild, grandchild_chat] = started_task("Grandchild", child_chat.id);
    // The fake agent is not run here: each step chat has a "running" process.
    ASSERT_EQ(container_->started.size(), 3u);
    const fs::path parent_worktree(*parent_chat.container_ref);
    ASSERT_TRUE(fs::exists(parent_worktree));

    const auto count = await(TaskService::archive_task(pool(), *container_, events_, parent));
    // The result counts subtasks only: three tasks are archived and two are reported, while the
    // stopped list below includes the parent's chat as well.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(container_->stopped.size(), 3u);
    for (const auto& id : {parent.id, child.id, grandchild.id}) {
        EXPECT_TRUE(await(Task::find_by_id(pool(), id))->archived_at);
    }
    // This listing leaves out archived tasks, so it is empty now and has three entries again after
    // the restore.
    EXPECT_TRUE(await(Task::find_by_project_id_with_chat_status(pool(), project_.id)).empty());
    EXPECT_FALSE(fs::exists(parent_worktree));
    EXPECT_TRUE(await(Chat::find_by_id(pool(), parent_chat.id))->worktree_deleted);
    // The branch stays, so the worktree can come back.
    EXPECT_NE(git(repo_, {"branch", "--list", *parent_chat.branch}), "");
    const auto ops = patch_ops();
    ASSERT_EQ(ops.size(), 3u);
    // The task that was passed in is announced first, ahead of its subtasks.
    EXPECT_NE(ops[0].find("\"op\":\"remove\""), std::string::npos);
    EXPECT_NE(ops[0].find("/tasks/" + parent.id.to_string()), std::string::npos);

    const auto restored = await(TaskService::unarchive_task(pool(), *container_, events_, parent));
    EXPECT_EQ(restored, 2u);
    // The worktree returns at its former path with its contents; looking for .orvanta rules out a
    // bare, empty folder.
    EXPECT_TRUE(fs::exists(parent_worktree / ".orvanta"));
    EXPECT_FALSE(await(Task::find_by_id(pool(), parent.id))->archived_at);
    EXPECT_FALSE(await(Chat::find_by_id(pool(), parent_chat.id))->worktree_deleted);
    EXPECT_EQ(await(Task::find_by_project_id_with_chat_status(pool(), project_.id)).size(), 3u);
    const auto after = patch_ops();
    ASSERT_EQ(after.size(), 6u);
    // The first three entries are still the removals from archiving, so the additions are at 3, 4
    // and 5.
    for (std::size_t i = 3; i < 6; ++i) EXPECT_NE(after[i].find("\"op\":\"add\""), std::string::npos);
}

// Several trees archived together come to what archiving each one does.
TEST_F(TaskArchiveTest, ArchivingTasksTogetherArchivesEachTreeAsAlone) {
    auto [parent, parent_chat] = started_task("Parent");
    auto [child, child_chat] = started_task("Child", parent_chat.id);
    // "Other" has no parent chat and so forms a second tree, next to the one of Parent and Child.
    auto [other, other_chat] = started_task("Other");
    db::models::CreateTask data;
    data.project_id = project_.id;
    data.title = "bare";
    // A task without chats: it has nothing to stop and no worktree to remove, but must be archived
    // like the rest.
    const auto bare = await(Task::create(pool(), data, Uuid::new_v4()));

    const auto outcomes = await(TaskService::archive_tasks(pool(), *container_, events_, {parent, other, bare}));
    ASSERT_EQ(outcomes.size(), 3u);
    // One outcome per task passed in, in the same order. Child is counted under Parent and gets no
    // outcome of its own.
    const std::size_t subtasks[] = {1, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(outcomes[i].error) << i;
        EXPECT_EQ(outcomes[i].subtasks, subtasks[i]) << i;
    }
    // Three chats for four tasks, since "bare" has none.
    EXPECT_EQ(container_->stopped.size(), 3u);
    for (const auto& id : {parent.id, child.id, other.id, bare.id}) {
        EXPECT_TRUE(await(Task::find_by_id(pool(), id))->archived_at);
    }
    for (const auto& chat : {parent_chat, child_chat, other_chat}) {
        EXPECT_FALSE(fs::exists(*chat.container_ref));
        EXPECT_TRUE(await(Chat::find_by_id(pool(), chat.id))->worktree_deleted);
        EXPECT_NE(git(repo_, {"branch", "--list", *chat.branch}), "");
    }
    // One "remove" per task, tree by tree in the order given.
    const auto ops = patch_ops();
    ASSERT_EQ(ops.size(), 4u);
    const Uuid order[] = {parent.id, child.id, other.id, bare.id};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(ops[i].find("\"op\":\"remove\""), std::string::npos) << i;
        EXPECT_NE(ops[i].find("/tasks/" + order[i].to_string()), std::string::npos) << i;
    }
    EXPECT_TRUE(await(TaskService::archive_tasks(pool(), *container_, events_, {})).empty());
}

TEST_F(TaskArchiveTest, TaskNeverStartedLosesItsWorktreeAndGetsItBack) {
    db::models::CreateTask r;
    r.project_id = project_.id;
    r.title = "Never started";
    r.workflow_id = "wf";
    r.default_executor_profile_id = claude();
    auto [task, root] = await(service_->initialize_workflow_task(r, Uuid::new_v4(), "main", {}));
    // Not started: the worktree belongs to the plan container, the only chat.
    ASSERT_TRUE(await(Chat::find_main_chats(pool(), task.id)).empty());
    const fs::path worktree(*root.container_ref);
    ASSERT_TRUE(fs::exists(worktree));

    // Zero means no subtasks, not that nothing happened: the next two checks show that the
    // worktree is gone.
    EXPECT_EQ(await(TaskService::archive_task(pool(), *container_, events_, task)), 0u);
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_TRUE(await(Chat::find_by_id(pool(), root.id))->worktree_deleted);

    await(TaskService::unarchive_task(pool(), *container_, events_, task));
    // In a linked worktree .git is a small file pointing to the main repository, so finding it
    // shows a worktree git can use and not just a folder of that name.
    EXPECT_TRUE(fs::exists(worktree / ".git"));
}

TEST_F(TaskArchiveTest, TaskWithoutChatsOrProjectIsStillArchived) {
    db::models::CreateTask data;
    data.project_id = project_.id;
    data.title = "bare";
    const auto task = await(Task::create(pool(), data, Uuid::new_v4()));
    EXPECT_EQ(await(TaskService::archive_task(pool(), *container_, events_, task)), 0u);
    EXPECT_TRUE(container_->stopped.empty());
    // The removal is announced even though there was no chat to stop.
    EXPECT_EQ(patch_ops().size(), 1u);
    // An empty list of chats is accepted and stops nothing.
    EXPECT_EQ(await(TaskService::stop_chat_processes(pool(), *container_, {})), 0u);
}

}  // namespace
}  // namespace orvanta::test
