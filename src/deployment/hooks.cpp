/*
 * Gathers which required services are unset and turns the list into one startup error, and
 * supplies the batch archiving that archivers inherit unless they override it. The error scope is
 * left out of the check because a deployment may run without it, so a newly required service needs
 * its own line in the check.
 */
#include "deployment/hooks.hpp"

#include "deployment/deployment_error.hpp"

namespace orvanta::deployment {

std::vector<std::string_view> DeploymentHooks::missing() const {
    std::vector<std::string_view> names;
    auto check = [&](const auto& entry, std::string_view name) {
        if (!entry) names.push_back(name);
    };
    check(task_status, "task_status");
    check(approvals, "approvals");
    check(notifications, "notifications");
    check(analytics, "analytics");
    check(images, "images");
    check(workflow_tasks, "workflow_tasks");
    check(archiver, "archiver");
    check(repository_finder, "repository_finder");
    check(events, "events");
    check(workflow_sync, "workflow_sync");
    check(file_search, "file_search");
    check(pr_monitor, "pr_monitor");
    check(github, "github");
    check(feedback, "feedback");
    return names;
}

// All gaps are reported at once: with only github and feedback unset, the text ends in "github,
// feedback".
void DeploymentHooks::require_complete() const {
    const auto names = missing();
    if (names.empty()) return;
    std::string text = "The deployment is missing services: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += names[i];
    }
    throw DeploymentError(DeploymentError::Kind::Other, text);
}

boost::asio::awaitable<std::vector<ArchiveOutcome>> TaskArchiver::archive_tasks(std::vector<db::models::Task> tasks) {
    // Outcomes match the tasks by index. A task that throws fills only its own error, and the loop
    // goes on to the next.
    std::vector<ArchiveOutcome> out(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        try {
            out[i].subtasks = co_await archive_task(std::move(tasks[i]));
        } catch (const std::exception& e) {
            out[i].error = e.what();
        }
    }
    co_return out;
}

}  // namespace orvanta::deployment
