// A stop that comes while its run is still starting: the run is listed (its row
// written, running) before its child exists.

#include "local_deployment/fixture.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/process_group.hpp"
#include "support/marked_processes.hpp"
#include "utils/shell.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;

class StopDuringStartTest : public DeploymentFixture {};

// The start is held between its row and its child: it waits for the groups an
// earlier server left, which outlive their two graces. The stop pressed on the
// listed row then ends the run once its child is there, and nothing runs on.
TEST_F(StopDuringStartTest, AStopOfARunListedBeforeItsChildEndsTheChildOnceItIsThere) {
    auto timings = fast_timings();
    timings.signal_grace = std::chrono::milliseconds(3000);
    start({}, timings);
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);

    // A group of an earlier server that only SIGKILL ends.
    auto left = loop_.run(models::ExecutionProcess::create(
        pool(),
        models::CreateExecutionProcess{chat.id, utils::json::to_json(script("true")),
                                       ExecutionProcessRunReason::CodingAgent},
        Uuid::new_v4(), std::nullopt));
    auto cmd = utils::shell::get_shell_command("trap '' INT TERM; while :; do sleep 0.05; done");
    cmd.env.emplace_back(std::string(executors::kExecutionMarkerVar), left.id.to_string());
    auto leftover = executors::spawn_process_group(loop_.executor(), cmd, executors::StdinMode::Null);
    loop_.run(deployment_->cleanup_orphan_executions());

    auto starting = boost::asio::co_spawn(
        loop_.executor(),
        container().start_execution(chat, script("exec sleep 300",
                                                 executors::ScriptContext::DevServer),
                                    ExecutionProcessRunReason::DevServer),
        boost::asio::use_future);
    std::optional<models::ExecutionProcess> listed;
    ASSERT_TRUE(wait_until([&] {
        for (auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false))) {
            if (p.run_reason == ExecutionProcessRunReason::DevServer) listed = p;
        }
        return listed.has_value();
    }));
    EXPECT_EQ(listed->status, ExecutionProcessStatus::Running);

    EXPECT_NO_THROW(loop_.run(container().stop_execution(*listed)));
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(starting.get().id, listed->id);
    EXPECT_EQ(process(listed->id)->status, ExecutionProcessStatus::Killed);
    EXPECT_TRUE(wait_until([&] { return marked_processes(listed->id.to_string()).empty(); }));
    EXPECT_TRUE(leftover.try_wait().has_value());
}

}  // namespace
}  // namespace orvanta::testing
