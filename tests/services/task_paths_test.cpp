/*
 * Checks how a task gets its branch name and how the folder of its plan is worked out from there.
 * The first two tests are pure string work on a Task or TaskPathInfo made by hand. The last one
 * goes through the database, where the folder name comes from the branch of a chat and each
 * missing piece has an error text of its own.
 */
#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "services/task/error.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_service.hpp"
#include "task_test_support.hpp"

namespace orvanta::test {
namespace {

using services::task::PlanManager;
using services::task::TaskPathInfo;
using services::task::TaskService;

TEST(TaskPaths, BranchNamesTable) {
    struct Case {
        const char* title;
        const char* branch;
    };
    // Titles are lowercased and transliterated, other characters turn into single dashes, and a
    // title with nothing usable becomes "task". The title part is cut at 32 characters; in the
    // last row the 32nd is a dash, which is dropped, leaving 31.
    const Case cases[] = {
        {"Add dark mode!", "add-dark-mode-1a2b"},
        {"Release 2.0", "release-2-0-1a2b"},
        {"?!*", "task-1a2b"},
        {"Привет мир", "privet-mir-1a2b"},
        {"A very long title that goes on - and on and on", "a-very-long-title-that-goes-on-a-1a2b"},
        {"abcdefghijklmnopqrstuvwxyz01234-5678", "abcdefghijklmnopqrstuvwxyz01234-1a2b"},
    };
    Task task;
    // Only the first four digits of the id, 1a2b, end up in the name.
    task.id = *Uuid::parse("1a2b0000-0000-4000-8000-000000000000");
    for (const auto& c : cases) {
        task.title = c.title;
        const auto branch = TaskService::get_git_branch_name(task);
        EXPECT_EQ(branch, c.branch) << c.title;
        // 32 for the title, one dash and four digits of the id make 37.
        EXPECT_LE(branch.size(), 37u);
    }
}

TEST(TaskPaths, PlanPathFollowsTheConfiguredRoot) {
    TaskPathInfo info;
    info.root_folder = "docs/tasks";
    info.folder_name = "add-dark-mode-1a2b";
    EXPECT_EQ(info.get_context_folder_path(), "docs/tasks/add-dark-mode-1a2b");
    EXPECT_EQ(PlanManager::get_plan_path(info), "docs/tasks/add-dark-mode-1a2b/plan.md");
}

// A separate suite name is needed because GoogleTest doesn't allow TEST and TEST_F in the same
// suite.
class TaskPathInfoTest : public TaskFixture {};

TEST_F(TaskPathInfoTest, UsesOnlyTheNewestMainChat) {
    const auto repo = init_repo();
    const auto project = make_project(repo);
    db::models::CreateTask data;
    data.project_id = project.id;
    data.title = "t";
    const auto task = await(Task::create(pool(), data, Uuid::new_v4()));
    const auto cfg = config();

    auto expect_error = [&](const std::string& text) {
        try {
            await(TaskService::get_task_path_info(pool(), task.id, cfg));
            // Returning normally is a failure too; without this line a missing exception would go
            // unnoticed.
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const services::task::TaskServiceError& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expect_error(fmt::format("No chats found for task {}, cannot determine branch name", task.id));

    db::models::CreateChat first(claude(), "main");
    const auto older = await(Chat::create(pool(), first, task.id));
    await(Chat::update_branch(pool(), older.id, "kiv/feature-x"));
    // The folder name is what follows the slash, so "kiv/feature-x" gives "feature-x".
    EXPECT_EQ(await(TaskService::get_task_path_info(pool(), task.id, cfg)).folder_name, "feature-x");
    EXPECT_EQ(await(TaskService::get_task_path_info(pool(), task.id, cfg)).root_folder, ".orvanta/tasks");

    db::models::CreateChat second(claude(), "main");
    // The newer chat has no branch. The older one still has its own, yet there is no falling back
    // to it, so the lookup now fails.
    await(Chat::create(pool(), second, task.id));
    expect_error(fmt::format("Task {} has chats but none have a branch name set", task.id));

    const auto missing = Uuid::new_v4();
    try {
        await(TaskService::get_task_path_info(pool(), missing, cfg));
        ADD_FAILURE();
    } catch (const services::task::TaskServiceError& e) {
        EXPECT_EQ(e.what(), fmt::format("Task {} not found", missing));
    }
}

}  // namespace
}  // namespace orvanta::test
