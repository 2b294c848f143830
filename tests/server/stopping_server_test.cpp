// A request that would start a run while the server stops is told to come back
// later: 503 with the reason, logged at info, never a 500.

#include "server/route_fixture.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::testing {
namespace {

// Creates a task and an idle chat, puts the container service into its stopping state, then sends
// the chat a follow-up and checks the reply, the log and the stored runs.
class StoppingServerTest : public RouteFixture {};

TEST_F(StoppingServerTest, AFollowUpWhileTheServerStopsIsAnsweredUnavailable) {
    const auto project = registered_project();
    const Json task = created_task(project, "Stop me");
    // With auto_start false the chat has no run of its own, which the last check relies on.
    const Json body = {{"task_id", task["id"]},
                       {"executor_profile_id", {{"executor", "CLAUDE_CODE"}}},
                       {"base_branch", "main"},
                       {"auto_start", false}};
    auto created = call("POST", "/api/chats", body.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string chat = body_of(created)["data"]["id"];

    LogCaptureGuard logs;
    // Must finish before the follow-up is sent: the refusal comes from the state this leaves
    // behind.
    loop_.run(deployment_->local_container().executions().stop_all("The server was stopped while this ran"));
    const auto reply = call("POST", "/api/chats/" + chat + "/follow-up", Json{{"prompt", "go on"}}.dump());
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(body_of(reply)["message"], "ContainerError: The server is stopping: no run starts now") << reply.body;
    EXPECT_EQ(logs.capture->find(spdlog::level::info, "The server is stopping: no run starts now").size(), 1u);
    // The shorter text catches an error line however it ends.
    EXPECT_TRUE(logs.capture->find(spdlog::level::err, "The server is stopping").empty());
    // No row at all: the refusal came before a run was recorded, not after one failed.
    EXPECT_TRUE(loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), uuid_of(chat), true)).empty());
}

}  // namespace
}  // namespace orvanta::testing
