/*
 * Commits what a finished run left in a chat's worktree and, if the settings ask for it, starts a
 * push of the branch. The run reason decides whether there is anything to do and which message is
 * used; a coding agent's message joins a title from the plan or the task with the cleaned session
 * summary. The worktree's write turn is then held over the status check, the search for nested
 * repositories and the commit. A failed status check or commit is thrown to the caller, while a
 * failed push is only logged.
 */
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/models/executor_session.hpp"
#include "deployment/container_error.hpp"
#include "local_deployment/running_executions.hpp"
#include "services/git_async.hpp"
#include "services/task/plan_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::ExecutionContext;
using db::models::ExecutionProcessRunReason;
using deployment::CommitOutcome;
using deployment::ContainerError;

namespace {

auto log() { return utils::logger("local_deployment::commit"); }

// The views point into `text`, so the result must not outlive it. A final newline adds no empty
// line: "a\r\n\nb\n" gives "a", "" and "b", and empty text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool starts_with_heading(std::string_view line) {
    const auto t = utils::text::trim_start(line);
    return !t.empty() && t.front() == '#';
}

}  // namespace

// Drops one line of preamble, and the blank line below it, when a heading follows: "Done.\n\n#
// Fix\nbody\n" becomes "# Fix\nbody". With two lines of preamble lines[1] is not blank, and the
// text comes back unchanged.
std::string clean_summary(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() >= 3 && !starts_with_heading(lines[0]) && utils::text::trim(lines[1]).empty() &&
        starts_with_heading(lines[2])) {
        // The rebuilt text has no carriage returns at line ends and no final newline, since
        // split_lines() took them off; the unchanged path keeps both.
        std::string out;
        for (std::size_t i = 2; i < lines.size(); ++i) {
            if (i > 2) out += '\n';
            out += lines[i];
        }
        return out;
    }
    return std::string(text);
}

// Takes the context by value, so that it lives in the coroutine frame: `chat` refers into it and
// must stay valid over each co_await below.
asio::awaitable<CommitOutcome> RunningExecutions::try_commit_changes(ExecutionContext context) {
    const auto& chat = context.chat;
    std::string message;
    switch (context.execution_process.run_reason) {
        case ExecutionProcessRunReason::CleanupScript:
            message = "Cleanup script changes for task chat " + chat.id.to_string();
            break;
        case ExecutionProcessRunReason::CodingAgent: {
            std::string body;
            try {
                auto session =
                    co_await db::models::ExecutorSession::find_by_execution_process_id(pool(), context.execution_process.id);
                if (session && session->summary) body = clean_summary(*session->summary);
            } catch (const std::exception&) {
                body.clear();  // the commit goes on with the title alone
            }
            // Needed before the title is built, which reads the plan from this path; the check
            // after the switch covers the cleanup script.
            if (!chat.container_ref) throw ContainerError::other("Container reference not found");
            const auto title = co_await build_base_commit_message(context, *chat.container_ref);
            const auto trimmed = utils::text::trim(body);
            message = title;
            // Git takes the blank line as the border between subject and body. A summary of white
            // space alone adds nothing, so the message is then the bare title.
            if (!trimmed.empty()) message += "\n\n" + std::string(trimmed);
            break;
        }
        default:
            co_return CommitOutcome::NoChanges;
    }
    if (!chat.container_ref) throw ContainerError::other("Container reference not found");
    const fs::path worktree(*chat.container_ref);
    const auto& git_service = worktrees_.git();

    // The chat's own git routes wait for the commit, and it for them: taken before
    // the status, so that what is staged is what was looked at.
    std::vector<std::string> turn_keys{services::GitWriteTurns::worktree(worktree)};
    // Held until the coroutine returns, so no other holder of this worktree's turn can write
    // between the status check and the commit. The message is built earlier, which keeps the
    // database and plan reads out of the turn.
    const auto turn = co_await services::GitWriteTurns::take(std::move(turn_keys));

    std::optional<std::string> check_error;
    bool has_changes = false;
    try {
        // Capturing by reference works because this frame stays suspended, with its locals alive,
        // until the blocking call is done.
        has_changes = co_await utils::spawn_blocking([&] { return git_service.has_changes(worktree); });
    } catch (const std::exception& e) {
        check_error = e.what();
    }
    if (check_error) throw ContainerError::other("Failed to check for changes: " + *check_error);
    if (!has_changes) {
        log()->debug("No changes to commit for task chat {} at path {}", chat.id, *chat.container_ref);
        co_return CommitOutcome::NoChanges;
    }

    // The switches are read once, before the commit: turning auto-push off while the commit runs
    // does not stop this run's push.
    const auto settings = config_.read([](const services::config::Config& c) {
        return std::tuple(c.auto_commit_enabled, c.auto_push_enabled, c.github.token());
    });
    const auto& [auto_commit, auto_push, token] = settings;
    if (!auto_commit) {
        log()->debug(
            "Auto-commit is disabled. Skipping commit for task chat {} at path {} (changes exist but will not be "
            "committed)",
            chat.id, *chat.container_ref);
        co_return CommitOutcome::ChangesNotCommitted;
    }
    log()->debug("Auto-commit is enabled. Committing changes for task chat {} at path {}: '{}'", chat.id,
                 *chat.container_ref, message);
    // A repository the agent made inside the worktree cannot be committed with it:
    // the rest is, and the conversation says what was left out.
    std::vector<std::string> nested;
    try {
        nested = co_await utils::spawn_blocking([&] { return git_service.nested_repositories(worktree); });
    } catch (const std::exception& e) {
        log()->warn("Failed to look for nested repositories in {}: {}", *chat.container_ref, e.what());
        nested.clear();
    }
    for (const auto& folder : nested) {
        const std::string notice = "The nested repository " + folder +
                                   " was left out of the commit: it is a git repository of its own inside the worktree";
        log()->info("{} (task chat {})", notice, chat.id);
        logs_.push_notice(context.execution_process.id, notice);
    }
    // A failure (a refusing hook, signing that fails, an index another git holds)
    // is the run's to report: it reaches its conversation, never a silent success.
    std::optional<services::GitServiceError> failure;
    bool committed = false;
    try {
        committed = co_await utils::spawn_blocking([&] { return git_service.commit(worktree, message); });
    } catch (const services::GitServiceError& e) {
        failure = e;
    }
    if (failure) throw ContainerError::git(*failure);
    // has_changes() may have said yes and commit() still made nothing; that counts as NoChanges
    // and starts no push.
    if (!committed) co_return CommitOutcome::NoChanges;
    // The push is started, not awaited: Committed is returned whether or not it succeeds, and a
    // missing token or branch only skips it.
    if (auto_push) {
        if (!token) {
            log()->info("Auto-push is enabled but GitHub token is not configured");
        } else if (!chat.branch) {
            log()->info("Cannot auto-push: task chat {} has no branch", chat.id);
        } else {
            spawn_auto_push(worktree, *chat.branch, std::string(*token), chat.id);
        }
    }
    co_return CommitOutcome::Committed;
}

// `context` is taken by reference, so the caller must keep it alive until the awaitable has
// finished. The plan is parsed through hooks_, so attach_hooks() must have run before.
asio::awaitable<std::string> RunningExecutions::build_base_commit_message(const ExecutionContext& context,
                                                                              fs::path worktree) {
    const services::config::Config cfg = config_.read();
    std::optional<std::string> failure;
    std::optional<std::string> step_name;
    try {
        auto text = co_await services::task::PlanManager::read_plan(pool(), cfg, worktree, context.task.id);
        // Thrown to reach the handler below, so that a missing plan gets the same warning and the
        // same fallback to the task title as a failed read or parse.
        if (!text) throw std::runtime_error("plan.md not found");
        for (const auto& step : hooks_.workflow_tasks->parse_plan(*text)) {
            if (step.chat_id == context.chat.id) {
                step_name = step.name;
                break;
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to get workflow step for chat {}: {}, using task title", context.chat.id, *failure);
        co_return context.task.title;
    }
    if (step_name) {
        log()->debug("Found workflow step '{}' for chat {}, using as commit title", *step_name, context.chat.id);
        co_return *step_name;
    }
    log()->debug("No workflow step found for chat {}, using task title", context.chat.id);
    co_return context.task.title;
}

void RunningExecutions::spawn_auto_push(fs::path worktree, std::string branch, std::string token, Uuid chat_id) {
    // asio::co_spawn keeps the lambda and its captures until the coroutine ends; `hold` keeps the
    // container alive, on which `self` relies. asio::detached drops an exception that escapes, so
    // the catch is what brings a failed push into the log.
    asio::co_spawn(
        executor_,
        [hold = hold_(), self = this, worktree, branch, token, chat_id]() -> asio::awaitable<void> {
            const auto& git_service = self->worktrees_.git();
            std::optional<std::string> error;
            try {
                co_await utils::spawn_blocking([&] { git_service.push_to_github(worktree, branch, token); });
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (error) log()->error("Failed to auto-push changes for task chat {}: {}", chat_id, *error);
        },
        asio::detached);
}

}  // namespace orvanta::local_deployment
