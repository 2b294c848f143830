// What a crash left is ended whatever comes next: the start after it closes the left
// rows at once and ends their groups in the background, keeping a list of them
// beside the database until they are gone, so that a start stopped before then
// leaves them to the next one.

#include "local_deployment/fixture.hpp"

#include "executors/process_group.hpp"
#include "utils/log_capture.hpp"
#include "utils/shell.hpp"

#include <sys/stat.h>

namespace orvanta::testing {
namespace {

class InterruptedRecordTest : public DeploymentFixture {
protected:
    models::ExecutionProcess left_row(const models::Chat& chat) {
        executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                                  executors::ScriptContext::DevServer});
        return loop_.run(models::ExecutionProcess::create(
            pool(),
            models::CreateExecutionProcess{chat.id, utils::json::to_json(action),
                                           models::ExecutionProcessRunReason::DevServer},
            Uuid::new_v4(), std::nullopt));
    }
    // A dev server deaf to SIGINT and SIGTERM, carrying the run's marker.
    executors::ProcessGroupChild deaf_leftover(const Uuid& id) {
        auto cmd = utils::shell::get_shell_command("trap '' INT TERM; while :; do sleep 0.05; done");
        cmd.env.emplace_back(std::string(executors::kExecutionMarkerVar), id.to_string());
        return executors::spawn_process_group(loop_.executor(), cmd, executors::StdinMode::Null);
    }
    std::filesystem::path record() const { return deployment_->db().pool().file().parent_path() / "interrupted-groups"; }
};

TEST_F(InterruptedRecordTest, TheLeftGroupsAreKeptUntilGoneAndALaterStartEndsWhatAStoppedOneLeft) {
    auto timings = fast_timings();
    timings.signal_grace = std::chrono::milliseconds(1000);
    start({}, timings);
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto alive = [](executors::ProcessGroupChild& c) { return !c.try_wait(); };

    // The start after a crash: the row is closed at once, the list kept while the
    // deaf group outlives its first two signals, and dropped once it is gone.
    const auto crashed = left_row(chat);
    auto leftover = deaf_leftover(crashed.id);
    loop_.run(deployment_->cleanup_orphan_executions());
    EXPECT_EQ(process(crashed.id)->status, models::ExecutionProcessStatus::Failed);
    ASSERT_TRUE(alive(leftover));
    const std::string kept = read_file(record());
    EXPECT_NE(kept.find(crashed.id.to_string()), std::string::npos) << kept;
    struct stat st {};
    ASSERT_EQ(::stat(record().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(wait_until([&] { return !alive(leftover); }, std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(record()); }, std::chrono::seconds(10)));

    // A start stopped before its groups were gone left the list and a closed row:
    // the next start ends that group too, though no row of it runs any more.
    const auto stopped = left_row(chat);
    loop_.run(models::ExecutionProcess::update_completion(pool(), stopped.id, models::ExecutionProcessStatus::Failed,
                                                          std::nullopt));
    auto survivor = deaf_leftover(stopped.id);
    write_file(record(), stopped.id.to_string() + "\t\t\n");
    loop_.run(deployment_->cleanup_orphan_executions());
    EXPECT_TRUE(wait_until([&] { return !alive(survivor); }, std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(record()); }, std::chrono::seconds(10)));
    loop_.run(container().interrupted_groups_ended());

    // A list that names no execution (a damaged file) is said and removed: it would
    // otherwise stay beside the database for good.
    write_file(record(), "not a list\n\tno id\t\n");
    LogCaptureGuard logged;
    loop_.run(deployment_->cleanup_orphan_executions());
    EXPECT_FALSE(std::filesystem::exists(record()));
    const auto said = logged.capture->find(spdlog::level::warn, "name no execution");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("2 line(s)"), std::string::npos) << said[0];
}

}  // namespace
}  // namespace orvanta::testing
