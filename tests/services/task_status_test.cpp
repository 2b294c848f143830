#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "services/task/error.hpp"
#include "services/task/task_status_calculator.hpp"
#include "support/wait.hpp"
#include "task_test_support.hpp"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;
using db::models::TaskStatus;
using services::task::TaskStatusCalculator;

// A task whose first main chat has a worktree folder (no git needed here) and
// whose plan lies at the task's context folder in it.
class TaskStatusTest : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        project_ = make_project(root_ / "repo");
        fresh();
    }

    // A new task with its own worktree folder.
    void fresh() {
        approvals_->pending.clear();
        db::models::CreateTask data;
        data.project_id = project_.id;
        data.title = "status";
        task_ = await(Task::create(pool(), data, Uuid::new_v4()));
        worktree_ = root_ / ("wt-" + task_.id.to_string());
        fs::create_directories(worktree_);
        db::models::CreateChat chat(claude(), "main");
        root_chat_ = await(Chat::create_plan_container(pool(), chat, task_.id));
        await(Chat::update_container_ref_and_branch(pool(), root_chat_.id, worktree_.string(), "status-1a2b"));
    }

    void plan(const std::string& steps) { write(worktree_ / ".orvanta/tasks/status-1a2b/plan.md", "# P\n## Workflow Steps\n" + steps); }

    Chat step_chat() {
        db::models::CreateChat chat(claude(), "main");
        auto created = await(Chat::create(pool(), chat, task_.id));
        await(Chat::update_branch(pool(), created.id, "status-1a2b"));
        return created;
    }

    db::models::ExecutionProcess process(const Chat& chat, ExecutionProcessRunReason reason, bool running) {
        Json action = Json::parse(R"({"typ":{"type":"ScriptRequest","script":"true"},"next_action":null})");
        db::models::CreateExecutionProcess data(chat.id, action, reason);
        auto p = await(db::models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
        if (!running) {
            await(db::models::ExecutionProcess::update_completion(pool(), p.id, ExecutionProcessStatus::Completed, 0));
        }
        return p;
    }

    services::task::TaskStatusOutcome recalc() {
        return await(TaskStatusCalculator::recalculate(pool(), config(), *approvals_, task_.id));
    }

    Task stored() { return *await(Task::find_by_id(pool(), task_.id)); }

    void set_status(TaskStatus s) { await(Task::update_status(pool(), task_.id, s)); }

    db::models::Project project_;
    Task task_;
    Chat root_chat_;
    fs::path worktree_;
};

TEST_F(TaskStatusTest, StatusTable) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        TaskStatus status;
        int count;
    };
    const Case cases[] = {
        {"no plan file, nothing running", [] {}, TaskStatus::InReview, 0},
        {"open steps, nothing running", [&] { plan("### [ ] Step: A\n### [x] Step: B\n"); }, TaskStatus::InProgress, 0},
        {"all steps done", [&] { plan("### [x] Step: A\n### [X] Step: B\n"); }, TaskStatus::InReview, 0},
        {"no steps", [&] { plan(""); }, TaskStatus::InReview, 0},
        {"an agent runs whatever the plan",
         [&] {
             plan("### [x] Step: A\n");
             process(step_chat(), ExecutionProcessRunReason::CodingAgent, true);
         },
         TaskStatus::InProgress, 0},
        {"only a dev server runs",
         [&] { process(step_chat(), ExecutionProcessRunReason::DevServer, true); }, TaskStatus::InProgress, 0},
        {"the step's agent finished",
         [&] {
             const auto c = step_chat();
             process(c, ExecutionProcessRunReason::CodingAgent, false);
             plan("### [ ] Step: A\n<!-- chat-id: " + c.id.to_string() + " -->\n");
         },
         TaskStatus::InProgress, 1},
        {"the step's agent waits for an approval",
         [&] {
             const auto c = step_chat();
             const auto p = process(c, ExecutionProcessRunReason::CodingAgent, true);
             approvals_->pending.insert(p.id);
             plan("### [-] Step: A\n<!-- chat-id: " + c.id.to_string() + " -->\n");
         },
         TaskStatus::InProgress, 1},
        {"a step's chat was deleted",
         [&] { plan("### [!] Step: A\n<!-- chat-id: " + Uuid::new_v4().to_string() + " -->\n"); },
         TaskStatus::InProgress, 0},
        {"the worktree folder is gone",
         [&] {
             plan("### [ ] Step: A\n");
             fs::remove_all(worktree_);
         },
         TaskStatus::InReview, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.arrange();
        const auto out = recalc();
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.actions_required_count, c.count);
        EXPECT_EQ(stored().status, c.status);
        EXPECT_EQ(stored().actions_required_count, c.count);
    }
}

TEST_F(TaskStatusTest, WritesOnlyWhenSomethingChanged) {
    plan("### [ ] Step: A\n");
    EXPECT_TRUE(recalc().written);
    // Make the stored time recognisable: an unchanged result must not touch it.
    pool().run_blocking([&](db::sqlite::Connection& c) {
        c.execute("UPDATE tasks SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", task_.id);
    });
    const auto before = stored().updated_at;
    const auto again = recalc();
    EXPECT_FALSE(again.written);
    EXPECT_EQ(stored().updated_at, before);
}

TEST_F(TaskStatusTest, DoneAndCancelledStayUntilTheUserReopens) {
    const auto c = step_chat();
    process(c, ExecutionProcessRunReason::CodingAgent, false);
    plan("### [ ] Step: A\n<!-- chat-id: " + c.id.to_string() + " -->\n");
    for (auto kept : {TaskStatus::Done, TaskStatus::Cancelled}) {
        set_status(kept);
        const auto out = recalc();
        EXPECT_EQ(out.status, kept);
        EXPECT_EQ(stored().status, kept);
        EXPECT_EQ(stored().actions_required_count, 1);
    }
    set_status(TaskStatus::Todo);
    EXPECT_EQ(recalc().status, TaskStatus::InProgress);
}

TEST_F(TaskStatusTest, FailuresLeaveTheRowAlone) {
    plan("### [ ] Step: A\n<!-- chat-id: not-a-uuid -->\n");
    set_status(TaskStatus::InReview);
    EXPECT_THROW(recalc(), utils::workflow::WorkflowParseError);
    EXPECT_EQ(stored().status, TaskStatus::InReview);
    try {
        await(TaskStatusCalculator::recalculate(pool(), config(), *approvals_, Uuid::new_v4()));
        ADD_FAILURE();
    } catch (const services::task::TaskServiceError& e) {
        EXPECT_STREQ(e.what(), "Task not found");
    }
}

TEST_F(TaskStatusTest, SpawnedRecalculationRunsInTheBackground) {
    plan("### [ ] Step: A\n");
    boost::asio::io_context io;
    TaskStatusCalculator::spawn_recalculation(io.get_executor(), db_, config(), approvals_, task_.id,
                                              "on execution start");
    TaskStatusCalculator::spawn_recalculation(io.get_executor(), db_, config(), approvals_, Uuid::new_v4(),
                                              "on execution start");
    io.run();
    EXPECT_EQ(stored().status, TaskStatus::InProgress);
}

TEST_F(TaskStatusTest, OverlappingRecalculationsEndOnTheLatestState) {
    // Each trigger follows a change of what runs, as the exit monitor's and the next
    // start's do; on four threads they overlap, and the last must win.
    boost::asio::thread_pool io(4);
    auto p = process(root_chat_, ExecutionProcessRunReason::CodingAgent, true);
    for (int round = 0; round < 12; ++round) {
        const bool end_running = round % 2 == 0;
        for (int i = 0; i < 40; ++i) {
            const bool running = (i % 2 == 1) == end_running;  // the last one leaves `end_running`
            await(db::models::ExecutionProcess::update_completion(
                pool(), p.id, running ? ExecutionProcessStatus::Running : ExecutionProcessStatus::Completed, 0));
            TaskStatusCalculator::spawn_recalculation(io.get_executor(), db_, config(), approvals_, task_.id,
                                                      running ? "on execution start" : "on execution completion");
        }
        const auto want = end_running ? TaskStatus::InProgress : TaskStatus::InReview;
        // Nothing triggers again: once the last recalculation is through, the latest state stays.
        EXPECT_TRUE(orvanta::testing::wait_until(
            [&] { return !TaskStatusCalculator::is_recalculating(pool(), task_.id); }, std::chrono::seconds(5)));
        EXPECT_EQ(stored().status, want) << "round " << round;
    }
    io.join();
}

}  // namespace
}  // namespace orvanta::test
