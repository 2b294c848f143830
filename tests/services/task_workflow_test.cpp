#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "services/task/chat_service.hpp"
#include "services/task/error.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_prompt.hpp"
#include "services/task/task_status_calculator.hpp"
#include "services/task/workflow_task.hpp"
#include "task_test_support.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using services::task::PlanManager;
using services::task::TaskService;
using services::task::TaskServiceError;
using services::task::WorkflowTaskService;

constexpr const char* kWorkflow =
    "# Feature\n"
    "\n"
    "## Workflow Steps\n"
    "\n"
    "### [ ] Step: Plan\n"
    "Write the plan.\n"
    "\n"
    "### [ ] Step: Build\n"
    "<!-- agent: CLAUDE_CODE -->\n"
    "Build it.\n";

// Marks the first open step of the plan as done, as an agent is told to.
constexpr const char* kAgent =
    "#!/bin/sh\n"
    "cat > /dev/null\n"
    "plan=$(find .orvanta -name plan.md | head -n 1)\n"
    "sed -i '0,/### \\[ \\]/s//### [x]/' \"$plan\"\n"
    "echo done > agent-was-here.txt\n";

class WorkflowTaskTest : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        repo_ = init_repo();
        project_ = make_project(repo_);
        add_workflow("wf", kWorkflow);
        service_ = std::make_unique<WorkflowTaskService>(db_, config_, container_);
        const auto script = root_ / "agent.sh";
        write(script, kAgent);
        container_->agent_script = script.string();
    }

    db::models::CreateTask request(const std::string& title, const std::string& workflow = "wf") {
        db::models::CreateTask r;
        r.project_id = project_.id;
        r.title = title;
        r.workflow_id = workflow;
        r.default_executor_profile_id = claude();
        return r;
    }

    std::pair<Task, Chat> create(const std::string& title, const std::string& workflow = "wf") {
        return await(service_->initialize_workflow_task(request(title, workflow), Uuid::new_v4(), "main",
                                                        services::config::NotificationConfig{}));
    }

    fs::path plan_file(const Task& task, const Chat& chat) {
        return fs::path(*chat.container_ref) / ".orvanta/tasks" /
               (utils::text::git_branch_id(task.title) + "-" + utils::text::short_uuid(task.id)) / "plan.md";
    }

    bool is_plan_container(const Uuid& chat_id) {
        return pool().run_blocking([&](db::sqlite::Connection& c) {
            return c.query_one<std::int64_t>("SELECT is_plan_container FROM chats WHERE id = ?1", chat_id) != 0;
        });
    }

    executors::ExecutorProfileId claude_id() {
        executors::ExecutorProfileId id;
        id.executor = executors::BaseCodingAgent::ClaudeCode;
        return id;
    }

    fs::path repo_;
    db::models::Project project_;
    std::unique_ptr<WorkflowTaskService> service_;
};

TEST_F(WorkflowTaskTest, CreationWritesTaskRootChatWorktreeAndCommittedPlan) {
    const auto [task, root] = create("Привет мир");
    EXPECT_EQ(task.status, db::models::TaskStatus::Todo);
    EXPECT_EQ(task.actions_required_count, 0);
    EXPECT_EQ(task.default_executor_profile_id, R"({"executor":"CLAUDE_CODE"})");

    const std::string branch = "privet-mir-" + utils::text::short_uuid(task.id);
    EXPECT_EQ(root.branch, branch);
    ASSERT_TRUE(root.container_ref);
    EXPECT_TRUE(root.setup_completed_at);
    EXPECT_EQ(root.base_branch, "main");
    EXPECT_FALSE(root.initial_prompt);
    EXPECT_FALSE(root.hidden_prompt);
    EXPECT_TRUE(is_plan_container(root.id));
    EXPECT_TRUE(await(Chat::find_main_chats(pool(), task.id)).empty());

    EXPECT_EQ(read(plan_file(task, root)), kWorkflow);
    const fs::path worktree(*root.container_ref);
    EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "--abbrev-ref", "HEAD"})), branch);
    EXPECT_EQ(trimmed(git(worktree, {"log", "-1", "--format=%s"})), "Initialize task: Привет мир");
    EXPECT_EQ(trimmed(git(worktree, {"status", "--porcelain"})), "");
    EXPECT_TRUE(container_->notices.empty());
    EXPECT_EQ(await(service_->get_task_worktree_path(task)), worktree);
}

TEST_F(WorkflowTaskTest, CreationRefusalsWriteNothing) {
    auto expect_refusal = [&](db::models::CreateTask r, const std::string& text) {
        try {
            await(service_->initialize_workflow_task(std::move(r), Uuid::new_v4(), "main", {}));
            ADD_FAILURE() << "expected " << text;
        } catch (const TaskServiceError& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    auto no_workflow = request("t", "nope");
    no_workflow.default_executor_profile_id.reset();
    expect_refusal(no_workflow, "Workflow 'nope' not found");
    auto no_profile = request("t");
    no_profile.default_executor_profile_id.reset();
    expect_refusal(no_profile, "default_executor_profile_id is required");
    EXPECT_TRUE(await(Task::find_all_with_chat_status(pool())).empty());
}

TEST_F(WorkflowTaskTest, StartRunsTheFirstStepThenTheNextStepFollows) {
    auto [task, root] = create("Add dark mode");
    const fs::path worktree(*root.container_ref);

    const auto result = await(service_->start_root_chat_execution(task, root, claude_id(), "main"));
    EXPECT_TRUE(result.is_step);
    EXPECT_EQ(result.step_name, "Plan");
    ASSERT_EQ(container_->started.size(), 1u);
    const auto& first = container_->started[0];
    EXPECT_EQ(first.chat.id, result.chat_id);
    // The step chat shares the task worktree and branch; the root chat stays a plan container.
    EXPECT_EQ(first.chat.container_ref, root.container_ref);
    EXPECT_EQ(first.chat.branch, root.branch);
    EXPECT_TRUE(is_plan_container(root.id));
    EXPECT_FALSE(is_plan_container(result.chat_id));
    EXPECT_EQ(first.chat.initial_prompt, "Let's implement the step 'Plan' in our plan\n");
    EXPECT_EQ(first.full_prompt, *first.chat.hidden_prompt + "\n\n" + std::string(utils::prompt::kPromptSeparator) +
                                     "\n" + *first.chat.initial_prompt);
    EXPECT_TRUE(fs::exists(worktree / "agent-was-here.txt"));

    const std::string plan_text = read(plan_file(task, root));
    EXPECT_NE(plan_text.find("### [x] Step: Plan\n<!-- chat-id: " + result.chat_id.to_string() + " -->\n"),
              std::string::npos)
        << plan_text;

    // Starting the same step again is refused.
    try {
        await(service_->start_step(task, worktree, "Plan", std::nullopt, std::nullopt, true));
        ADD_FAILURE();
    } catch (const TaskServiceError& e) {
        EXPECT_STREQ(e.what(), "Step 'Plan' already has a chat started");
    }

    // What the exit monitor does when the run ended: the next step by live status.
    auto plan = await(PlanManager::get_plan_with_status(pool(), config(), *approvals_, task.id, worktree));
    ASSERT_TRUE(plan && plan->current_step_index);
    const auto next = plan->steps[*plan->current_step_index].name;
    EXPECT_EQ(next, "Build");
    const auto [t2, second] = await(service_->start_step(task, worktree, next, std::nullopt, std::nullopt, true));
    ASSERT_EQ(container_->started.size(), 2u);
    EXPECT_EQ(container_->started[1].profile.executor, executors::BaseCodingAgent::ClaudeCode);
    EXPECT_EQ(second.base_branch, "main");
    EXPECT_EQ(second.container_ref, root.container_ref);

    // Both steps are done and nothing runs: the task is ready for review.
    const auto outcome =
        await(services::task::TaskStatusCalculator::recalculate(pool(), config(), *approvals_, task.id));
    EXPECT_EQ(outcome.status, db::models::TaskStatus::InReview);
    EXPECT_EQ(outcome.actions_required_count, 0);
}

TEST_F(WorkflowTaskTest, StepStartRefusals) {
    auto [task, root] = create("t");
    const fs::path worktree(*root.container_ref);
    auto refusal = [&](const std::string& step) -> std::string {
        try {
            await(service_->start_step(task, worktree, step, std::nullopt, std::nullopt, true));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refusal("plan"), "Step 'plan' not found");
    write(plan_file(task, root), "# F\n## Workflow Steps\n### [x] Step: Plan\n");
    EXPECT_EQ(refusal("Plan"), "Step 'Plan' is already completed");
    fs::remove(plan_file(task, root));
    EXPECT_EQ(refusal("Plan"), "plan.md not found");
    EXPECT_TRUE(container_->started.empty());
}

TEST_F(WorkflowTaskTest, FailedStartTakesTheMarkBackSoTheStepCanStartAgain) {
    auto [task, root] = create("t");
    const fs::path worktree(*root.container_ref);
    container_->fail_start = true;
    container_->fail_images = true;
    try {
        await(service_->start_step(task, worktree, "Plan", std::nullopt, std::nullopt, true));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Container ref not found");
    }
    EXPECT_EQ(read(plan_file(task, root)), kWorkflow);

    container_->fail_start = false;
    const auto [t, chat] = await(service_->start_step(task, worktree, "Plan", std::nullopt, std::nullopt, true));
    EXPECT_EQ(container_->started.size(), 1u);
    EXPECT_NE(read(plan_file(task, root)).find(chat.id.to_string()), std::string::npos);
}

TEST_F(WorkflowTaskTest, StepWithoutReuseGetsAWorktreeOfItsOwnOnASideBranch) {
    auto [task, root] = create("Solo step");
    const fs::path worktree(*root.container_ref);
    const auto [t, chat] = await(service_->start_step(task, worktree, "Plan", std::nullopt, std::nullopt, false));
    ASSERT_EQ(container_->started.size(), 1u);
    const std::string task_branch = *root.branch;
    EXPECT_EQ(chat.branch, "kiv/" + task_branch);
    ASSERT_TRUE(chat.container_ref);
    EXPECT_NE(chat.container_ref, root.container_ref);
    const fs::path own(*chat.container_ref);
    EXPECT_EQ(trimmed(git(own, {"rev-parse", "--abbrev-ref", "HEAD"})), "kiv/" + task_branch);
    // Forked from the task branch: the step finds the committed plan at the task's folder.
    EXPECT_TRUE(fs::exists(own / ".orvanta/tasks" / task_branch / "plan.md"));
    EXPECT_TRUE(fs::exists(own / "agent-was-here.txt"));
    EXPECT_FALSE(fs::exists(worktree / "agent-was-here.txt"));
    // The task's folder does not move with the step's branch.
    EXPECT_EQ(await(TaskService::get_task_path_info(pool(), task.id, config())).folder_name, task_branch);

    // A second step without reuse shares that side worktree.

    const auto [t2, second] = await(service_->start_step(task, worktree, "Build", std::nullopt, std::nullopt, false));
    EXPECT_EQ(second.container_ref, chat.container_ref);
    EXPECT_EQ(container_->started.size(), 2u);
}

TEST_F(WorkflowTaskTest, SteplessStartRunsTheRootChat) {
    add_workflow("done", "# Done\n## Workflow Steps\n### [x] Step: Only\n");
    auto [task, root] = create("Finish up", "done");
    const auto result = await(service_->start_root_chat_execution(task, root, claude_id(), "main"));
    EXPECT_FALSE(result.is_step);
    EXPECT_FALSE(result.step_name);
    EXPECT_EQ(result.chat_id, root.id);
    EXPECT_FALSE(is_plan_container(root.id));
    const auto reloaded = await(Chat::find_by_id(pool(), root.id));
    EXPECT_EQ(reloaded->initial_prompt, "Help me build: Finish up\n");
    ASSERT_TRUE(reloaded->hidden_prompt);
    EXPECT_NE(reloaded->hidden_prompt->find("<task_implementation_plan>\n# Done\n"), std::string::npos);
    ASSERT_EQ(container_->started.size(), 1u);
    EXPECT_EQ(container_->started[0].chat.id, root.id);
}

TEST_F(WorkflowTaskTest, ResolveStepExecutorFallsBack) {
    Task task;
    task.default_executor_profile_id = R"({"executor":"CODEX"})";
    executors::ExecutorProfileId step;
    step.executor = executors::BaseCodingAgent::ClaudeCode;
    step.variant = "NO_SUCH_VARIANT";
    const auto got = WorkflowTaskService::resolve_step_executor(task, step, std::nullopt);
    EXPECT_EQ(got.executor, executors::BaseCodingAgent::ClaudeCode);
    EXPECT_FALSE(got.variant);
    EXPECT_EQ(WorkflowTaskService::resolve_step_executor(task, std::nullopt, std::nullopt).executor,
              executors::BaseCodingAgent::Codex);

    utils::workflow::PlanStep lower;
    lower.name = "S";
    lower.executor_profile_id = utils::workflow::ExecutorProfileId{"claude_code", std::nullopt};
    EXPECT_FALSE(WorkflowTaskService::step_profile(lower));
}

TEST_F(WorkflowTaskTest, ChatCreationSharesTheNewestLiveWorktree) {
    auto [task, root] = create("Chats");
    services::task::ChatService chats(db_, config_, container_);
    const auto plain = await(chats.create_chat(task.id, claude_id(), "main", std::nullopt, false, false));
    EXPECT_FALSE(plain.container_ref);
    EXPECT_FALSE(plain.branch);
    // A newest main chat without a branch leaves the task's plan unlocatable: no hidden prompt, no error.
    EXPECT_FALSE(plain.hidden_prompt);

    const auto shared = await(chats.create_chat(task.id, claude_id(), "main", std::string("Fix it"), true, true));
    EXPECT_EQ(shared.container_ref, root.container_ref);
    EXPECT_EQ(shared.branch, root.branch);
    EXPECT_EQ(shared.initial_prompt, "Fix it");
    ASSERT_TRUE(shared.hidden_prompt);
    EXPECT_NE(shared.hidden_prompt->find("**Task title**: Chats"), std::string::npos);
    EXPECT_EQ(await(Chat::find_by_id(pool(), shared.id))->container_ref, root.container_ref);
    ASSERT_EQ(container_->started.size(), 1u);
    EXPECT_EQ(container_->started[0].chat.id, shared.id);

    try {
        await(chats.create_chat(Uuid::new_v4(), claude_id(), "main", std::nullopt, false, false));
        ADD_FAILURE();
    } catch (const db::models::ChatError& e) {
        EXPECT_STREQ(e.what(), "Task not found");
    }
}

TEST_F(WorkflowTaskTest, WorktreePathFallsBackToTheRepository) {
    db::models::CreateTask data;
    data.project_id = project_.id;
    data.title = "plain";
    const auto task = await(Task::create(pool(), data, Uuid::new_v4()));
    EXPECT_EQ(await(service_->get_task_worktree_path(task)), repo_);
}

}  // namespace
}  // namespace orvanta::test
