// Task status while many action chains run at once on the multi-threaded loop: the
// end of one link and the start of the next trigger recalculations that overlap.

#include "local_deployment/fixture.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;
using models::TaskStatus;

class TaskStatusRaceTest : public DeploymentFixture {};

TEST_F(TaskStatusRaceTest, ConcurrentChainsLeaveEveryTaskInProgressWhileItsLastLinkRuns) {
    start();
    auto project = make_project();
    constexpr int kChains = 24;
    std::vector<models::Task> tasks;
    std::vector<models::Chat> chats;
    for (int i = 0; i < kChains; ++i) {
        tasks.push_back(make_task(project, "chain " + std::to_string(i)));
        chats.push_back(chat_with_worktree(tasks.back()));
    }
    const auto marker = env_.root() / "release";

    // Setup, then a quick "agent" link that changes a file (so that the cleanup link
    // follows), then a cleanup link that runs until the test releases it.
    for (auto& chat : chats) {
        auto cleanup = std::make_unique<executors::ExecutorAction>(
            script("while [ ! -e '" + marker.string() + "' ]; do sleep 0.05; done",
                   executors::ScriptContext::CleanupScript));
        auto agent = std::make_unique<executors::ExecutorAction>(
            script("echo $RANDOM > change.txt", executors::ScriptContext::SetupScript, std::move(cleanup)));
        auto chain = script("true", executors::ScriptContext::SetupScript, std::move(agent));
        loop_.run(container().start_execution(chat, chain, ExecutionProcessRunReason::SetupScript));
    }

    auto last_link_running = [&](const models::Chat& chat) {
        auto all = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
        return all.size() == 3 && all[2].status == ExecutionProcessStatus::Running;
    };
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(chats.begin(), chats.end(), last_link_running);
    }, std::chrono::seconds(120)));

    auto statuses = [&] {
        std::vector<TaskStatus> out;
        for (const auto& t : tasks) out.push_back(loop_.run(models::Task::find_by_id(pool(), t.id))->status);
        return out;
    };
    auto all_are = [&](TaskStatus want) {
        auto s = statuses();
        return std::all_of(s.begin(), s.end(), [&](TaskStatus x) { return x == want; });
    };
    // The recalculations of the last start settle within moments; a lost one never does.
    EXPECT_TRUE(wait_until([&] { return all_are(TaskStatus::InProgress); }, std::chrono::seconds(30)));
    const auto seen = statuses();
    const auto wrong = std::count_if(seen.begin(), seen.end(), [](TaskStatus s) { return s != TaskStatus::InProgress; });
    EXPECT_EQ(wrong, 0) << "tasks not in progress while their cleanup link runs";

    write_file(marker, "");
    for (const auto& chat : chats) {
        auto all = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
        wait_finished(all.back().id);
        wait_released(all.back().id);
    }
    EXPECT_TRUE(wait_until([&] { return all_are(TaskStatus::InReview); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orvanta::testing
