// A two-step workflow task run through the deployment's own task wiring: the
// first step's chat runs a fake Claude Code that ticks its step in plan.md, the
// exit monitor starts the next step, the task status follows both runs, and the
// archiver takes the finished task away.

#include "local_deployment/fixture.hpp"

#include "db/models/workflows.hpp"
#include "deployment/container_error.hpp"
#include "executors/profile.hpp"
#include "services/task/workflow_task.hpp"
#include "local_deployment/task_wiring.hpp"
#include "utils/port_file.hpp"

#include "support/fake_claude.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;
using models::TaskStatus;

constexpr const char* kWorkflow =
    "# Feature\n"
    "\n"
    "## Workflow Steps\n"
    "\n"
    "### [ ] Step: Plan\n"
    "Write the plan.\n"
    "\n"
    "### [ ] Step: Build\n"
    "Build it.\n";

// Answers the control requests, reads the prompt, ticks the first open step of
// the plan (as an agent is told to), changes a file and plays one turn.
const std::string kFakeClaude = testing::claude_script(R"SH(
sleep 0.3
plan=$(find .orvanta -name plan.md | head -n 1)
step=$(sed -n 's/^### \[ \] Step: //p' "$plan" | head -n 1)
sed -i '0,/### \[ \]/s//### [x]/' "$plan"
echo "$step" >> "$FAKE_CLAUDE_LOG"
echo "$step" >> steps.txt
printf '{"type":"system","subtype":"init","session_id":"s-%s","cwd":"%s","tools":[],"model":"fake"}\n' "$step" "$PWD"
printf '{"type":"assistant","message":{"id":"msg_%s","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Done %s"}]},"session_id":"s-%s"}\n' "$step" "$step" "$step"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"Done","session_id":"s-%s"}\n' "$step"
)SH");

// Stand-ins that do nothing: only their identity is under test.
class IdleStatus final : public deployment::TaskStatusRecalculator {
public:
    void spawn_recalculation(Uuid, std::string_view) override {}
    boost::asio::awaitable<void> recalculate_in_turn(std::vector<Uuid>, std::string) override { co_return; }
};

class IdleSteps final : public deployment::WorkflowTaskService {
public:
    std::vector<deployment::PlanStep> parse_plan(std::string_view) override { return {}; }
    boost::asio::awaitable<std::optional<std::vector<deployment::PlanStep>>> plan_with_status(
        Uuid, std::filesystem::path) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> start_step(models::Task, deployment::PlanStep, models::ExecutionContext) override {
        co_return;
    }
};

class TaskFlowTest : public DeploymentFixture {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        fake_log_ = env_.root() / "fake-claude.log";
        ::setenv("FAKE_CLAUDE_LOG", fake_log_.c_str(), 1);
        install_fake_claude(kFakeClaude);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        ::unsetenv("FAKE_CLAUDE_LOG");
        remove_fake_claude();
    }

    services::task::WorkflowTaskService workflow_service() {
        return services::task::WorkflowTaskService(deployment_->db(), deployment_->config(),
                                                   deployment_->container_access());
    }

    std::optional<models::Task> task_row(const Uuid& id) { return loop_.run(models::Task::find_by_id(pool(), id)); }

    /// The coding-agent processes of the chat, oldest first.
    std::vector<models::ExecutionProcess> agent_runs(const Uuid& chat_id) {
        std::vector<models::ExecutionProcess> out;
        for (auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat_id, false))) {
            if (p.run_reason == ExecutionProcessRunReason::CodingAgent) out.push_back(std::move(p));
        }
        return out;
    }

    std::filesystem::path fake_log_;
};

TEST_F(TaskFlowTest, NextStepStartsAfterTheFirstAndTheTaskStatusFollows) {
    start();
    auto project = make_project();
    loop_.run(models::Workflow::upsert_default(pool(), "two-steps", "Two steps", kWorkflow));

    // The deployment answers the task hooks with the task services.
    const auto& hooks = deployment_->hooks();
    ASSERT_NE(dynamic_cast<local_deployment::TaskStatusWiring*>(hooks.task_status.get()), nullptr);
    ASSERT_NE(dynamic_cast<local_deployment::WorkflowTaskWiring*>(hooks.workflow_tasks.get()), nullptr);
    ASSERT_NE(dynamic_cast<local_deployment::TaskArchiverWiring*>(hooks.archiver.get()), nullptr);

    models::CreateTask request;
    request.project_id = project.id;
    request.title = "Add Dark Mode";
    request.workflow_id = "two-steps";
    request.auto_start_next_step = true;
    request.default_executor_profile_id = utils::json::Json::parse(R"({"executor":"CLAUDE_CODE"})");
    auto service = workflow_service();
    auto [task, root] = loop_.run(service.initialize_workflow_task(std::move(request), Uuid::new_v4(), "main",
                                                                   services::config::NotificationConfig{}));
    ASSERT_TRUE(root.container_ref);
    const std::filesystem::path worktree(*root.container_ref);
    EXPECT_EQ(task_row(task.id)->status, TaskStatus::Todo);

    const executors::ExecutorProfileId claude{executors::BaseCodingAgent::ClaudeCode, std::nullopt};
    const services::task::WorkflowStartResult result =
        loop_.run(service.start_root_chat_execution(task, root, claude, "main"));
    ASSERT_TRUE(result.is_step);
    EXPECT_EQ(result.step_name, "Plan");

    // The running first step makes the task "inprogress".
    EXPECT_TRUE(wait_until([&] { return task_row(task.id)->status == TaskStatus::InProgress; }));

    // The exit monitor starts "Build" in a chat of its own once "Plan" ended.
    std::optional<models::Chat> build_chat;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& c : loop_.run(models::Chat::find_by_task_id(pool(), task.id))) {
                if (c.id != root.id && c.id != result.chat_id) build_chat = c;
            }
            return build_chat.has_value();
        },
        std::chrono::seconds(60)))
        << "the next step never started";
    const auto plan_runs = agent_runs(result.chat_id);
    ASSERT_EQ(plan_runs.size(), 1u);
    EXPECT_EQ(plan_runs[0].status, ExecutionProcessStatus::Completed);

    // Both steps ran, in plan order, and both chats are linked in the plan.
    std::vector<models::ExecutionProcess> build_runs;
    ASSERT_TRUE(wait_until(
        [&] {
            build_runs = agent_runs(build_chat->id);
            return !build_runs.empty() && build_runs[0].status != ExecutionProcessStatus::Running;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(build_runs[0].status, ExecutionProcessStatus::Completed);
    // The steps share the task worktree (the chat row is read again: it was
    // written before the worktree was shared with it).
    EXPECT_EQ(loop_.run(models::Chat::find_by_id(pool(), build_chat->id))->container_ref, root.container_ref);
    EXPECT_EQ(read_file(fake_log_), "Plan\nBuild\n");

    // Every step is ticked and nothing runs: the task waits for review.
    EXPECT_TRUE(wait_until([&] { return task_row(task.id)->status == TaskStatus::InReview; }))
        << "status stayed " << static_cast<int>(task_row(task.id)->status);
    wait_released(build_runs[0].id);

    // The archiver hook archives through the task service.
    const auto subtasks = loop_.run(hooks.archiver->archive_task(*task_row(task.id)));
    EXPECT_EQ(subtasks, 0u);
    EXPECT_TRUE(task_row(task.id)->archived_at.has_value());
    EXPECT_FALSE(std::filesystem::exists(worktree));
}

TEST_F(TaskFlowTest, HooksTheCallerGaveAreKept) {
    auto own_status = std::make_shared<IdleStatus>();
    auto own_steps = std::make_shared<IdleSteps>();
    deployment::DeploymentHooks given;
    given.task_status = own_status;
    given.workflow_tasks = own_steps;
    start(given);
    EXPECT_EQ(deployment_->hooks().task_status, own_status);
    EXPECT_EQ(deployment_->hooks().workflow_tasks, own_steps);
    // The one left unset is still wired.
    EXPECT_NE(dynamic_cast<local_deployment::TaskArchiverWiring*>(deployment_->hooks().archiver.get()), nullptr);
}

TEST_F(TaskFlowTest, PlanStepsCarryNameChatAndStatus) {
    start();
    const auto id = Uuid::new_v4();
    const std::string plan = "# F\n## Workflow Steps\n### [x] Step: One\n<!-- chat-id: " + id.to_string() +
                             " -->\n### [!] Step: Two\n### [-] Step: Three\n### [ ] Step: Four\n";
    const auto steps = deployment_->hooks().workflow_tasks->parse_plan(plan);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].name, "One");
    EXPECT_EQ(steps[0].chat_id, id);
    EXPECT_EQ(steps[0].status, deployment::PlanStepStatus::Completed);
    EXPECT_EQ(steps[1].status, deployment::PlanStepStatus::ActionRequired);
    EXPECT_EQ(steps[2].status, deployment::PlanStepStatus::InProgress);
    EXPECT_EQ(steps[3].status, deployment::PlanStepStatus::Todo);
    EXPECT_FALSE(steps[3].chat_id);
    EXPECT_THROW(deployment_->hooks().workflow_tasks->parse_plan("# F\n## Workflow Steps\n### [ ] Step: A\n<!-- chat-id: not-a-uuid -->\n"),
                 utils::workflow::WorkflowParseError);
}

TEST_F(TaskFlowTest, AccessWithoutContainerServiceFailsButNoticesDoNot) {
    local_deployment::DeploymentContainerAccess access(std::weak_ptr<local_deployment::LocalContainerService>{});  // none left
    EXPECT_THROW(loop_.run(access.copy_task_images_to_worktree(env_.root(), Uuid::new_v4())),
                 deployment::ContainerError);
    loop_.run(access.notify(services::config::NotificationConfig{}, "t", "m"));
}

}  // namespace
}  // namespace orvanta::testing
