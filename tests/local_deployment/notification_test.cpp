// The completion notice of a run through the container service, seen by a
// recording player and notifier.

#include "local_deployment/fixture.hpp"

#include "support/recording_notifier.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;

// Runs go through the container service, while the sound and the push message end in two recorders
// that the tests compare once the run is over.
class NotificationTest : public DeploymentFixture {
protected:
    // Used in place of the fixture's start(), because the recorders must be in the options before
    // create() takes them. Each test calls it first, as it sets deployment_.
    void start_recorded() {
        local_deployment::LocalDeploymentOptions options;
        options.app_version = "0.0.0-test";
        options.timings = fast_timings();
        options.notification_layers = services::notifications::PlatformLayers{player_, notifier_};
        deployment_ = loop_.run(local_deployment::LocalDeployment::create(loop_.executor(), std::move(options)));
    }

    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

TEST_F(NotificationTest, CompletedRunWithChangesPlaysTheSoundAndShowsTheOutcome) {
    start_recorded();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto p = loop_.run(container().start_execution(chat, script("echo changed > new.txt", executors::ScriptContext::CleanupScript),
                                                   ExecutionProcessRunReason::CleanupScript));
    EXPECT_EQ(wait_finished(p.id).status, ExecutionProcessStatus::Completed);
    // The recorders are read after the release, since the finished status alone does not show that
    // the notice has gone out.
    wait_released(p.id);

    const auto shown = notifier_->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Task Complete: Add Search Page");
    // The executor line reads CLAUDE_CODE although the run is a plain script.
    EXPECT_EQ(shown[0].message, "\u2705 'Add Search Page' completed successfully\nBranch: " + *chat.branch +
                                    "\nExecutor: CLAUDE_CODE");
    const auto played = player_->played();
    ASSERT_EQ(played.size(), 1u);
    // The path lies in the cache directory, and a size above zero shows the sound was written
    // there.
    EXPECT_EQ(played[0], env_.root() / "cache" / "utils" / "sound-chime.wav");
    EXPECT_GT(std::filesystem::file_size(played[0]), 0u);
}

TEST_F(NotificationTest, NothingWhenNotificationsAreOffOrTheRunWasKilled) {
    start_recorded();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);

    // Changed on the running deployment: the next run completes normally, so only the switches can
    // keep it quiet.
    deployment_->config()->write([](services::config::Config& c) {
        c.notifications.sound_enabled = false;
        c.notifications.push_enabled = false;
    });
    auto quiet = loop_.run(container().start_execution(
        chat, script("echo one > one.txt", executors::ScriptContext::CleanupScript), ExecutionProcessRunReason::CleanupScript));
    EXPECT_EQ(wait_finished(quiet.id).status, ExecutionProcessStatus::Completed);
    wait_released(quiet.id);

    // On again, so that silence after the next run can only come from its being killed.
    deployment_->config()->write([](services::config::Config& c) {
        c.notifications.sound_enabled = true;
        c.notifications.push_enabled = true;
    });
    auto killed = loop_.run(container().start_execution(
        chat, script("echo two > two.txt; echo started; sleep 300", executors::ScriptContext::CleanupScript),
        ExecutionProcessRunReason::CleanupScript));
    // The printed word proves the script is running before the stop; the long sleep keeps it from
    // completing by itself.
    ASSERT_TRUE(wait_until([&] { return stored_stdout(killed.id).find("started") != std::string::npos; }));
    loop_.run(container().stop_execution(killed));
    EXPECT_EQ(process(killed.id)->status, ExecutionProcessStatus::Killed);
    wait_released(killed.id);

    // Nothing is cleared between the two runs, so these checks cover both.
    EXPECT_TRUE(notifier_->shown().empty());
    EXPECT_TRUE(player_->played().empty());
    EXPECT_FALSE(std::filesystem::exists(env_.root() / "cache" / "utils" / "sound-chime.wav"));
}

}  // namespace
}  // namespace orvanta::testing
