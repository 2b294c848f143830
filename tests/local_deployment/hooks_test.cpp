// The deployment's assembly: every neighbouring service is the real one unless a
// test gives its own, and a container without one of them refuses to start.

#include "local_deployment/fixture.hpp"

#include "deployment/deployment_error.hpp"

namespace orvanta::testing {
namespace {

class HooksTest : public DeploymentFixture {};

TEST_F(HooksTest, EveryRequiredServiceIsSetAndAgentsAskTheRegistry) {
    start();
    const auto& hooks = deployment_->hooks();
    EXPECT_TRUE(hooks.missing().empty());
    // An asking agent gets a bridge to the registry, never a pass that approves alone.
    EXPECT_NE(hooks.approvals->executor_bridge(Uuid::new_v4()), nullptr);
    EXPECT_FALSE(loop_.run(hooks.approvals->has_pending_for_processes({Uuid::new_v4()})));

    // The change hook is on the deployment's connections: a new task is an event.
    make_task(make_project());
    EXPECT_TRUE(wait_until([&] { return !deployment_->events_msg_store()->get_history().empty(); }));
}

TEST_F(HooksTest, AContainerLackingAServiceRefusesItsHooksAndNamesIt) {
    start();
    using Hooks = deployment::DeploymentHooks;
    struct Case {
        const char* name;
        void (*clear)(Hooks&);
    };
    const std::vector<Case> cases = {
        {"task_status", [](Hooks& h) { h.task_status.reset(); }},
        {"approvals", [](Hooks& h) { h.approvals.reset(); }},
        {"notifications", [](Hooks& h) { h.notifications.reset(); }},
        {"analytics", [](Hooks& h) { h.analytics.reset(); }},
        {"images", [](Hooks& h) { h.images.reset(); }},
        {"workflow_tasks", [](Hooks& h) { h.workflow_tasks.reset(); }},
        {"archiver", [](Hooks& h) { h.archiver.reset(); }},
        {"repository_finder", [](Hooks& h) { h.repository_finder.reset(); }},
        {"events", [](Hooks& h) { h.events.reset(); }},
        {"workflow_sync", [](Hooks& h) { h.workflow_sync.reset(); }},
        {"file_search", [](Hooks& h) { h.file_search.reset(); }},
        {"pr_monitor", [](Hooks& h) { h.pr_monitor.reset(); }},
        {"github", [](Hooks& h) { h.github.reset(); }},
        {"feedback", [](Hooks& h) { h.feedback.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hooks hooks = deployment_->hooks();
        c.clear(hooks);
        EXPECT_EQ(hooks.missing(), std::vector<std::string_view>{c.name});
        auto container = std::make_shared<local_deployment::LocalContainerService>(
            loop_.executor(), deployment_->db(), deployment_->msg_stores(), deployment_->config());
        try {
            container->attach_hooks(hooks);
            ADD_FAILURE() << "hooks taken without " << c.name;
        } catch (const deployment::DeploymentError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("The deployment is missing services: ") + c.name);
        }
    }

    // The error scope alone may stay unset: nothing reports without a reporter.
    Hooks hooks = deployment_->hooks();
    hooks.error_scope.reset();
    EXPECT_TRUE(hooks.missing().empty());
}

}  // namespace
}  // namespace orvanta::testing
