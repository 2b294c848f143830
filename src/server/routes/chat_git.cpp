/*
 * Serves the git side of a chat: branch status, push, pull request, merge, commit, rollback,
 * rebase, diffs, and opening or deleting its files. A loader puts the chat into the request first;
 * a handler then validates its input, has the container service provide the worktree path where it
 * needs one, and runs git through an asynchronous wrapper. Handlers that change the worktree's
 * files or history first take a write turn for it and hold that turn while git works. Refusals the
 * client is meant to act on are answered with 200 and error data, while other failures are thrown
 * as errors.
 */
#include "server/routes/chat_git.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/merge.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "server/browser.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/auth_records.hpp"
#include "server/records/chat_records.hpp"
#include "server/records/git_records.hpp"
#include "server/records/query_records.hpp"
#include "server/text_limits.hpp"
#include "services/config/editor.hpp"
#include "services/git_async.hpp"
#include "services/git/cli.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/response.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace limits = server::text_limits;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using services::GitServiceError;
using utils::Uuid;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::chat_git"); }

// Used both when no token is stored and when no GitHub client is available, so the client sees the
// same text in either case.
constexpr const char* kTokenInvalidText = "GitHub token is invalid or expired.";

services::AsyncGit git_of(const LocalDeploymentPtr& deployment) { return services::AsyncGit(deployment->git()); }

// Marked noreturn because callers rely on it: they test an optional such as chat.branch, call this
// when it is empty, and dereference it on the next line without an else.
[[noreturn]] void validation(std::string_view text) { throw models::ChatError::validation(text); }

/// A branch name from a request body reaches git only when git could never read it
/// as an option or a revision expression.
void require_branch_name(const std::string& name, std::string_view what) {
    if (!services::GitCli::is_valid_branch_name(name)) {
        validation(std::string("Invalid ") + std::string(what) + ": " + name);
    }
}

// Asks the container service to make sure the worktree exists and gives its path. The chat is
// copied because the call consumes its argument and the handlers go on using theirs.
asio::awaitable<fs::path> worktree_of(const LocalDeploymentPtr& deployment, const models::Chat& chat) {
    models::Chat copy = chat;
    const std::string path = co_await deployment->container().ensure_container_exists(std::move(copy));
    co_return fs::path(path);
}

/// The turn to write to the worktree, and to the branches `also` names.
asio::awaitable<services::GitWriteTurns::Turn> write_turn(const fs::path& worktree, std::vector<std::string> also) {
    // The worktree key joins the caller's keys so that all of them are requested in one call.
    // Callers keep the returned turn in a local variable; dropping it early would let another
    // writer in while git is still working.
    also.push_back(services::GitWriteTurns::worktree(worktree));
    co_return co_await services::GitWriteTurns::take(std::move(also));
}

asio::awaitable<services::GitWriteTurns::Turn> write_turn(const fs::path& worktree) {
    std::vector<std::string> keys{services::GitWriteTurns::worktree(worktree)};
    co_return co_await services::GitWriteTurns::take(std::move(keys));
}

// Throws when the chat's task no longer exists, so callers can use the result without checking it.
asio::awaitable<models::Task> task_of(const LocalDeploymentPtr& deployment, const models::Chat& chat) {
    auto task = co_await models::Chat::parent_task(pool_of(deployment), chat);
    if (!task) throw models::ChatError::task_not_found();
    co_return std::move(*task);
}

asio::awaitable<models::ChatContext> context_of(const LocalDeploymentPtr& deployment, const models::Chat& chat) {
    const auto task = co_await task_of(deployment, chat);
    co_return co_await models::Chat::load_context(pool_of(deployment), chat.id, task.id, task.project_id);
}

// Returns a copy of the section, so a handler works with one unchanging set of GitHub settings
// across its awaits even if the configuration is edited meanwhile.
services::config::GitHubConfig github_section(const LocalDeploymentPtr& deployment) {
    return deployment->config()->read([](const services::config::Config& c) { return c.github; });
}

/// A GitHub refusal as the routes that answer it with an exception show it.
ApiError github_api_error(const deployment::GitHubError& e) {
    return ApiError::wrapped(ApiError::Kind::GitHubService, "GitHubServiceError", e.what());
}

ApiError token_invalid_error() {
    return ApiError::wrapped(ApiError::Kind::GitHubService, "GitHubServiceError", kTokenInvalidText);
}

/// The code a refused pull request answers in "error_data", for the three access kinds.
std::optional<json::Json> access_code(deployment::GitHubError::Kind kind) {
    using K = deployment::GitHubError::Kind;
    records::GitHubServiceError error;
    switch (kind) {
    case K::TokenInvalid: error.kind = records::GitHubServiceError::Kind::TokenInvalid; break;
    case K::InsufficientPermissions: error.kind = records::GitHubServiceError::Kind::InsufficientPermissions; break;
    case K::RepoNotFoundOrNoAccess: error.kind = records::GitHubServiceError::Kind::RepoNotFoundOrNoAccess; break;
    // Without a code the callers fall back to a failure that carries the plain error text.
    case K::Other: return std::nullopt;
    }
    return records::GitHubServiceErrorCodec::encode(error);
}

/// What git or the repository refused, answered as a conflict with git's words.
ApiError git_refusal(const GitServiceError& e) {
    return ApiError::wrapped(ApiError::Kind::GitService, "GitServiceError", e.what(), 409);
}

http::Response refused_with(json::Json error_data) {
    // The HTTP status is 200 although the request was refused. The client has to look in the
    // response body to learn of the refusal and its reason.
    return http::Response::json(200, utils::response::ApiResponse::error_with_data(std::move(error_data)).to_text());
}

// Branch status

asio::awaitable<http::Response> get_branch_status(const LocalDeploymentPtr& deployment, http::Request& request) {
    // Gathers the status in steps of differing strictness. Cleanliness, HEAD, conflicts and change
    // counts are optional: a failure there is logged and the field left out. From the branch check
    // on, failures end the request, because ahead and behind counts make no sense without a branch
    // and a base.
    const auto chat = loaded<models::Chat>(request);
    const auto git = git_of(deployment);
    const auto context = co_await context_of(deployment, chat);
    const fs::path repo_path = context.project.git_repo_path;

    records::BranchStatus status;
    {
        // Stays empty when the check fails, so has_uncommitted_changes is left unset instead of
        // claiming a clean or a dirty worktree.
        std::optional<bool> clean;
        try {
            clean = co_await deployment->container().is_container_clean(chat);
        } catch (const std::exception& e) {
            log()->debug("Branch status of chat {} leaves out the worktree's cleanliness: {}", chat.id, e.what());
        }
        if (clean) status.has_uncommitted_changes = !*clean;
    }
    fs::path worktree = co_await worktree_of(deployment, chat);
    auto head = [worktree](const services::GitService& git) -> std::optional<std::string> {
        try {
            return git.get_head_info(worktree).oid;
        } catch (const std::exception& e) {
            log()->debug("Branch status of {} leaves out the HEAD commit: {}", worktree.string(), e.what());
            return std::nullopt;
        }
    };
    status.head_oid = co_await git.run(std::move(head));

    worktree = co_await worktree_of(deployment, chat);
    // Captures status by reference, which works because the coroutine awaits the job right away
    // and its frame, where status lives, outlasts it. Starting the job without awaiting it would
    // leave the reference dangling.
    auto conflicts = [worktree, &status](const services::GitService& git) {
        try {
            status.is_rebase_in_progress = git.is_rebase_in_progress(worktree);
        } catch (const std::exception& e) {
            log()->debug("Branch status of {} leaves out the rebase state: {}", worktree.string(), e.what());
        }
        try {
            status.conflicted_files = git.get_conflicted_files(worktree);
        } catch (const std::exception& e) {
            log()->debug("Branch status of {} leaves out the conflicted files: {}", worktree.string(), e.what());
            status.conflicted_files.clear();
        }
        // The kind of operation is looked up only when files are in conflict. A rebase that is
        // under way without conflicts therefore shows is_rebase_in_progress but no conflict_op.
        if (status.conflicted_files.empty()) return;
        try {
            status.conflict_op = git.detect_conflict_op(worktree);
        } catch (const std::exception& e) {
            log()->debug("Branch status of {} leaves out the conflict's operation: {}", worktree.string(), e.what());
        }
    };
    co_await git.run(std::move(conflicts));

    worktree = co_await worktree_of(deployment, chat);
    auto counts = [worktree, &status](const services::GitService& git) {
        try {
            const auto [changed, untracked] = git.get_worktree_change_counts(worktree);
            status.uncommitted_count = changed;
            status.untracked_count = untracked;
        } catch (const std::exception& e) {
            log()->debug("Branch status of {} leaves out the change counts: {}", worktree.string(), e.what());
        }
    };
    co_await git.run(std::move(counts));

    if (!chat.branch) validation("No branch found for chat");
    const std::string branch = *chat.branch;
    const std::string base = chat.base_branch;
    // Compares with the base in the local repository. A local base gets its ahead and behind
    // counts here; for a remote base they stay unset and the remote step below supplies its own.
    // The kind is returned because that step depends on it.
    auto local_facts = [repo_path, branch, base, &status](const services::GitService& git) {
        const auto kind = git.find_branch_type(repo_path, base);
        status.has_origin_repo = git.has_origin_repo(repo_path);
        if (kind == services::BranchType::Local) {
            const auto [ahead, behind] = git.get_branch_status(repo_path, branch, base);
            status.commits_ahead = ahead;
            status.commits_behind = behind;
        }
        return kind;
    };
    const auto base_kind = co_await git.run(std::move(local_facts));

    status.merges = co_await models::Merge::find_by_chat_id(pool_of(deployment), chat.id);
    status.base_branch_name = base;

    // Only the first entry in the list of merges is examined. If it is a direct merge or a pull
    // request that is no longer open, this does not call for a comparison with the remote.
    bool open_pr = false;
    if (!status.merges.empty()) {
        if (const auto* pr = std::get_if<models::PrMerge>(&status.merges.front().value)) {
            open_pr = pr->pr_info.status == models::MergeStatus::Open;
        }
    }
    const bool remote_base = base_kind == services::BranchType::Remote;
    // A GitHub token is required only from here on, so a chat with a local base and no open pull
    // request gets its status without any sign-in.
    if (open_pr || remote_base) {
        const auto token = github_section(deployment).token();
        if (!token) throw token_invalid_error();
        // Left empty for a local base with an open pull request; a remote base is passed by name
        // so that the comparison is made against it.
        std::optional<std::string> remote_branch;
        if (remote_base) remote_branch = base;
        auto remote = [repo_path, branch, remote_branch, token = *token](const services::GitService& git) {
            return git.get_remote_branch_status(repo_path, branch, remote_branch, token);
        };
        const auto [ahead, behind] = co_await git.run(std::move(remote));
        status.remote_commits_ahead = ahead;
        status.remote_commits_behind = behind;
    }
    co_return json_ok(json::to_json(status));
}

// Push, discard, conflict abort

asio::awaitable<http::Response> push_chat_branch(const LocalDeploymentPtr& deployment, http::Request& request) {
    // The token is checked with GitHub before the worktree is requested, so a bad sign-in is
    // reported as such and not as a failed git push.
    const auto chat = loaded<models::Chat>(request);
    const auto token = github_section(deployment).token();
    if (!token) throw token_invalid_error();
    const auto client = deployment->hooks().github;
    // Without a GitHub client the token cannot be checked: as without a sign-in.
    if (!client) throw token_invalid_error();
    std::optional<deployment::GitHubError> refused;
    try {
        co_await client->check_token(*token);
    } catch (const deployment::GitHubError& e) {
        refused = e;
    }
    if (refused) throw github_api_error(*refused);
    if (!chat.branch) validation("No branch found for chat");

    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    co_await git.push_to_github(worktree, *chat.branch, *token);
    co_return json_ok(nullptr);
}

// Throws away uncommitted work by resetting the worktree to its own HEAD, and reports the commit
// it ended on.
asio::awaitable<http::Response> discard_changes(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    // HEAD is read inside the same job as the reset, and the job starts only once the turn is
    // held. Reading it earlier could pick a commit that another writer has since moved past, and
    // the reset would then drop that writer's commit.
    auto reset = [worktree](const services::GitService& git) {
        const auto head = git.get_head_info(worktree);
        git.reset_worktree_to_commit(worktree, head.oid, true);
        return head.oid;
    };
    const auto turn = co_await write_turn(worktree);
    records::DiscardResult result;
    // Filled in ahead of the reset, but never sent if git throws, because the exception leaves the
    // handler before the answer is built.
    result.success = true;
    result.message = "All uncommitted changes have been discarded";
    result.reset_to_sha = co_await git.run(std::move(reset));
    co_return json_ok(json::to_json(result));
}

asio::awaitable<http::Response> abort_chat_conflicts(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    // Held until the handler returns, so the abort does not run in the middle of another request's
    // write to this worktree.
    const auto turn = co_await write_turn(worktree);
    co_await git.abort_conflicts(worktree);
    co_return json_ok(nullptr);
}

// Pull request

/// The pull request's base: the request's, the chat's unless blank, the configured
/// default, "main".
std::string chosen_pr_base(const records::CreateGitHubPrRequest& body, const models::Chat& chat,
                           const services::config::GitHubConfig& github) {
    // The first source that applies wins. With no base in the request, a chat base of "develop"
    // gives "develop"; a chat base of two spaces is passed over for the configured default, and if
    // there is none the result is "main".
    if (body.base_branch) return *body.base_branch;
    if (!utils::text::trim(chat.base_branch).empty()) return chat.base_branch;
    if (github.default_pr_base) return *github.default_pr_base;
    return "main";
}

// Pushes the branch, opens the pull request and then records it, in that order: GitHub needs the
// head branch to exist, and the record needs the number and address GitHub assigns. Failures to
// push or to create are answered with 200 and either an access code or a text. Once the pull
// request exists, a failure to record it or to open the browser no longer changes the answer.
asio::awaitable<http::Response> create_github_pr(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto body = read_json_body<records::CreateGitHubPrRequest>(request);
    limits::require_text("title", body.title, limits::kTitleBytes);
    limits::require_text("body", body.body);
    limits::require_text("base_branch", body.base_branch, limits::kNameBytes);

    const auto github = github_section(deployment);
    const auto token = github.token();
    const auto client = deployment->hooks().github;
    // TokenInvalid is one of the kinds that has a code, so the optional is never empty here.
    if (!token || !client) co_return refused_with(*access_code(deployment::GitHubError::Kind::TokenInvalid));
    const std::string base = chosen_pr_base(body, chat, github);

    auto& pool = pool_of(deployment);
    const auto task = co_await task_of(deployment, chat);
    const auto project = co_await models::Project::find_by_id(pool, task.project_id);
    if (!project) throw models::ProjectError::project_not_found();
    if (!chat.branch) validation("No branch found for chat");
    const std::string branch = *chat.branch;

    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    // Returns git's message instead of throwing, so that the handler can log it and have the
    // client classify it. Exceptions other than GitServiceError still pass through.
    auto push = [worktree, branch, token = *token](const services::GitService& git) -> std::optional<std::string> {
        try {
            git.push_to_github(worktree, branch, token);
        } catch (const GitServiceError& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    };
    if (auto failure = co_await git.run(std::move(push))) {
        log()->error("Failed to push branch to GitHub: {}", *failure);
        // Git reports a push failure only as text. If the client recognises an access problem in
        // it, the user gets the matching code; otherwise the text itself is returned.
        if (auto code = access_code(client->classify_push_failure(*failure))) co_return refused_with(std::move(*code));
        co_return json_failure("Failed to push branch to GitHub: " + *failure);
    }

    const fs::path repo_path = project->git_repo_path;
    // GitHub expects the base without the name of the remote. A remote branch "origin/main"
    // becomes "main", with "origin/" as the prefix. A local branch is returned first and
    // unchanged, so a local "origin/x" or "feature/x" keeps its slash.
    auto github_base = [repo_path, worktree, base](const services::GitService& git) {
        if (git.find_branch_type(repo_path, base) == services::BranchType::Local) return base;
        const std::string prefix = git.get_remote_name_from_branch_name(worktree, base) + "/";
        if (base.rfind(prefix, 0) == 0) return base.substr(prefix.size());
        return base;
    };
    deployment::PullRequestRequest pr;
    pr.title = body.title;
    pr.body = body.body;
    pr.head_branch = branch;
    pr.base_branch = co_await git.run(std::move(github_base));
    const auto repo = co_await git.get_github_repo_info(repo_path);

    // Copied before pr is moved into the call below; the record further down needs the base name
    // as GitHub was given it.
    const std::string target = pr.base_branch;
    std::optional<deployment::CreatedPullRequest> created;
    std::optional<deployment::GitHubError> refused;
    try {
        created = co_await client->create_pr(*token, repo.owner, repo.repo_name, std::move(pr));
    } catch (const deployment::GitHubError& e) {
        refused = e;
    }
    // Either created or refused is set after the try block, so past this branch created can be
    // dereferenced.
    if (refused) {
        log()->error("Failed to create GitHub PR for chat {}: {}", chat.id, refused->what());
        if (auto code = access_code(refused->kind())) co_return refused_with(std::move(*code));
        co_return json_failure(std::string("Failed to create PR: ") + refused->what());
    }

    // The pull request already exists on GitHub at this point. Failing the request would invite a
    // second attempt at creating it, so an error in the database is logged and the address still
    // returned.
    std::optional<std::string> not_recorded;
    try {
        co_await models::Merge::create_pr(pool, chat.id, target, created->number, created->url);
    } catch (const std::exception& e) {
        not_recorded = e.what();
    }
    if (not_recorded) log()->error("Failed to update chat PR status: {}", *not_recorded);

    // The page opens on the machine the server runs on. This is an extra: a failure produces a
    // warning and does not affect the answer.
    if (!browser_open_disabled()) {
        spawn_url_open(created->url, [](const std::string& failure) {
            utils::logger("server::routes::chat_git")->warn("Failed to open PR in browser: {}", failure);
        });
    }
    json::Json properties = json::Json::object();
    properties["task_id"] = task.id.to_string();
    properties["project_id"] = task.project_id.to_string();
    properties["chat_id"] = chat.id.to_string();
    deployment->hooks().analytics->track("github_pr_created", std::move(properties));
    co_return json_ok(created->url);
}

// Merge

asio::awaitable<http::Response> merge_chat(const LocalDeploymentPtr& deployment, http::Request& request) {
    // Merges the chat's branch into the target, records the merge and marks the task as done.
    const auto chat = loaded<models::Chat>(request);
    const auto body = read_json_body<records::MergeChatRequest>(request);
    limits::require_text("target_branch", body.target_branch, limits::kNameBytes);

    const auto context = co_await context_of(deployment, chat);
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const std::string message = merge_commit_message(context.task);
    if (!context.chat.branch) validation("No branch found for chat");
    // The chat's own base is the default. Only a name from the request goes through the branch
    // name check, because it is the one the client can choose freely here.
    std::string target = context.chat.base_branch;
    if (body.target_branch) {
        target = *body.target_branch;
        require_branch_name(target, "target branch");
    }

    const auto git = git_of(deployment);
    const fs::path repo_path = context.project.git_repo_path;
    // Takes copies of everything it uses, including the branch name pulled out of its optional, so
    // the job does not refer back to the handler's variables.
    auto merge = [repo_path, worktree, branch = *context.chat.branch, target, message](const services::GitService& git) {
        return git.merge_changes(repo_path, worktree, branch, target, message);
    };
    // A second merge of the chat waits for the first and then finds nothing to merge.
    std::vector<std::string> target_key{services::GitWriteTurns::branch(repo_path, target)};
    // Covers both the worktree and the target branch, since a merge also writes the latter. Two
    // chats merging into "main" of the same repository thus take turns although their worktrees
    // differ; with the worktree key alone they could both move "main" at once.
    const auto turn = co_await write_turn(worktree, std::move(target_key));
    const std::string commit = co_await git.run(std::move(merge));

    // Each step waits for the one before and the first failure answers: a refused
    // record leaves the commit in the repository and the task as it was.
    auto& pool = pool_of(deployment);
    try {
        co_await models::Merge::create_direct(pool, chat.id, commit, target);
        co_await models::Task::update_status(pool, context.task.id, models::TaskStatus::Done);
    } catch (const std::exception& e) {
        // The log line names the commit because the merge is not undone: it is the trace by which
        // the commit can be matched to the chat when the record is missing.
        log()->error("Chat {} was merged into '{}' as commit {}, but recording it failed: {}", chat.id, target, commit,
                     e.what());
        throw;
    }

    json::Json properties = json::Json::object();
    properties["task_id"] = context.task.id.to_string();
    properties["project_id"] = context.task.project_id.to_string();
    properties["chat_id"] = chat.id.to_string();
    properties["target_branch"] = target;
    deployment->hooks().analytics->track("chat_merged", std::move(properties));
    co_return json_ok(nullptr);
}

// Commit, rollback, rebase

asio::awaitable<http::Response> commit_changes(const LocalDeploymentPtr& deployment, http::Request& request) {
    // Validates the message and file list first, so that a malformed request neither creates a
    // worktree nor waits for a turn.
    const auto chat = loaded<models::Chat>(request);
    const auto body = read_json_body<records::CommitRequest>(request);
    limits::require_text("message", body.message);
    for (const auto& file : body.files) limits::require_text("files", file, limits::kPathBytes);
    // Trimming serves only this test. A message of blanks is refused, while an accepted one is
    // committed exactly as written, with its surrounding whitespace.
    if (utils::text::trim(body.message).empty()) validation("Commit message cannot be empty");
    if (body.files.empty()) validation("At least one file must be selected for commit");

    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    auto commit = [worktree, message = body.message, files = body.files](const services::GitService& git) -> std::optional<std::string> {
        try {
            git.stage_files(worktree, files);
            // A false result means there was nothing to commit. It becomes an empty value, which
            // is answered as a normal result with the text "No changes to commit" and not as an
            // error.
            if (!git.commit_with_files(worktree, message, files)) return std::nullopt;
        } catch (const GitServiceError& e) {
            // A hook or the signing said no, or git will not stage a path: the
            // request cannot be done as the repository stands, in git's words.
            if (e.refused()) throw git_refusal(e);
            throw;
        }
        // Read in the same job, under the same turn, so HEAD is the commit just made and not one
        // added by a later request.
        return git.get_head_info(worktree).oid;
    };
    const auto turn = co_await write_turn(worktree);
    const auto sha = co_await git.run(std::move(commit));
    records::CommitResult result;
    if (!sha) {
        result.message = "No changes to commit";
    } else {
        result.success = true;
        result.sha = *sha;
        result.message = body.message;
        result.files_committed = body.files;
    }
    co_return json_ok(json::to_json(result));
}

asio::awaitable<http::Response> rollback_commit(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto body = read_json_body<records::RollbackCommitRequest>(request);
    // The chat id is stated twice, in the path and in the body, and the two must agree. A request
    // built for another chat is turned away before anything is read or changed.
    if (body.attempt_id != chat.id.to_string()) validation("Chat ID mismatch");

    const auto processes = co_await models::ExecutionProcess::find_by_chat_id(pool_of(deployment), chat.id, false);
    // A single running process is enough to refuse, because it may be working in the files that
    // the rollback is about to take away.
    for (const auto& process : processes) {
        if (process.status == models::ExecutionProcessStatus::Running) {
            validation("Cannot rollback while execution processes are running");
        }
    }
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    records::RollbackResult result;
    result.success = true;
    const auto turn = co_await write_turn(worktree);
    // Awaited while the turn above is held. The success flag set earlier reaches the client only
    // if this does not throw.
    result.new_head = co_await git.rollback_commit(worktree, body.sha);
    // Shortens the id for display: "0123456789ab" is shown as "0123456". An id with fewer than
    // seven characters is shown whole, as substr stops at the end.
    result.message = "Rolled back commit " + body.sha.substr(0, 7) + " and all subsequent commits";
    co_return json_ok(json::to_json(result));
}

asio::awaitable<http::Response> rebase_chat(const LocalDeploymentPtr& deployment, http::Request& request) {
    // Moves the chat's branch onto a base, which is either the one named in the request or,
    // without a name, the one it already has. The stored base follows only after git has
    // succeeded.
    const auto chat = loaded<models::Chat>(request);
    std::optional<std::string> new_base_given;
    // No content type at all counts as no body.
    if (request.header("Content-Type")) {
        // Read as an optional, so a body that holds no record also means that no new base was
        // given.
        auto body = read_json_body<std::optional<records::RebaseChatRequest>>(request);
        if (body) new_base_given = std::move(body->new_base_branch);
    }
    limits::require_text("new_base_branch", new_base_given, limits::kNameBytes);
    const auto github = github_section(deployment);
    const auto context = co_await context_of(deployment, chat);
    const std::string old_base = context.chat.base_branch;
    // With no new base given, old and new are equal: the branch is rebased onto the current state
    // of its own base and the chat record needs no update.
    std::string new_base = old_base;
    if (new_base_given) {
        new_base = *new_base_given;
        require_branch_name(new_base, "base branch");
    }
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto token = github.token();

    const auto git = git_of(deployment);
    const fs::path repo_path = context.project.git_repo_path;
    // Conflicts and a rebase already under way are states the user can resolve, so they are
    // returned as data and answered with 200. Other git errors are thrown on.
    auto rebase = [repo_path, worktree, new_base, old_base, token](const services::GitService& git) -> std::optional<records::GitOperationError> {
        try {
            git.rebase_branch(repo_path, worktree, new_base, old_base, token);
        } catch (const GitServiceError& e) {
            if (e.kind() == GitServiceError::Kind::MergeConflicts) {
                return records::GitOperationError::merge_conflicts(e.text(), services::ConflictOp::Rebase);
            }
            if (e.kind() == GitServiceError::Kind::RebaseInProgress) {
                return records::GitOperationError::rebase_in_progress();
            }
            throw;
        }
        return std::nullopt;
    };
    const auto turn = co_await write_turn(worktree);
    // Returns before the base is updated. After a conflict the chat therefore still names its old
    // base, even though the worktree may be left in mid-rebase.
    if (auto stopped = co_await git.run(std::move(rebase))) {
        co_return refused_with(records::GitOperationErrorCodec::encode(*stopped));
    }
    // Done last so that the database never names a base the branch was not successfully rebased
    // onto. It is skipped when the base stays the same.
    if (new_base != old_base) co_await models::Chat::update_base_branch(pool_of(deployment), chat.id, new_base);
    co_return json_ok(nullptr);
}

// Commit and file views

asio::awaitable<http::Response> get_commit_info(const LocalDeploymentPtr& deployment, http::Request& request) {
    // Looks up the subject of one commit. The sha is returned as the client wrote it, so an
    // abbreviated id stays abbreviated.
    const auto chat = loaded<models::Chat>(request);
    const auto query = records::parse_query_map(request.query);
    const auto sha = query.find("sha");
    if (sha == query.end()) validation("Missing sha param");
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    records::CommitInfo info;
    info.subject = co_await git.get_commit_subject(worktree, sha->second);
    info.sha = sha->second;
    co_return json_ok(json::to_json(info));
}

asio::awaitable<http::Response> compare_commit_to_head(const LocalDeploymentPtr& deployment,
                                                       http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto query = records::parse_query_map(request.query);
    const auto sha = query.find("sha");
    if (sha == query.end()) validation("Missing sha param");
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    // HEAD is resolved once and that id is used both for the counts and in the answer, so they
    // describe the same commit even if HEAD moves afterwards.
    auto compare = [worktree, target = sha->second](const services::GitService& git) {
        records::CommitComparison out;
        out.head_oid = git.get_head_info(worktree).oid;
        const auto [ahead, behind] = git.ahead_behind_commits_by_oid(worktree, out.head_oid, target);
        out.target_oid = target;
        out.ahead_from_head = ahead;
        out.behind_from_head = behind;
        // Linear means HEAD lacks nothing that the target has. Ahead 3 and behind 0 is linear,
        // with the target simply further back in HEAD's history; ahead 3 and behind 1 means the
        // two have diverged.
        out.is_linear = behind == 0;
        return out;
    };
    const auto comparison = co_await git.run(std::move(compare));
    co_return json_ok(json::to_json(comparison));
}

asio::awaitable<http::Response> get_commit_diff(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    auto query = read_query<records::CommitDiffQuery>(request);
    const std::string sha = query.sha;
    const fs::path worktree = co_await worktree_of(deployment, chat);
    const auto git = git_of(deployment);
    // Fetches the patches and the commit's details in one job, so the handler waits once and a
    // failure in either yields an error instead of half an answer.
    auto read = [worktree, sha](const services::GitService& git) {
        records::CommitDiff out;
        out.diff_patches = git.get_commit_diff(worktree, sha);
        const auto info = git.get_commit_info(worktree, sha);
        out.sha = sha;
        out.subject = info.subject;
        out.author = info.author;
        out.date = info.date;
        return out;
    };
    const auto diff = co_await git.run(std::move(read));
    co_return json_ok(json::to_json(diff));
}

/// A file path of a query may only name something inside the worktree: relative,
/// and without a ".." step.
bool confined(const std::string& path) {
    // Judges the text of the path alone and does not look at the disk, so symbolic links are not
    // considered here. "src/a.cpp" passes; an empty path, "/etc/x" and "a/../b" do not. Whole
    // components are compared, so a file called "a..b" is accepted.
    const fs::path p(path);
    if (path.empty() || p.is_absolute()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

asio::awaitable<http::Response> get_chat_file_diff(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    auto q = read_query<records::FileDiffQuery>(request);
    // Tested before the container service is called, so a refused path never reaches it.
    if (!confined(q.path)) {
        throw services::WorktreePathRefused("Path is outside the worktree: " + q.path);
    }
    // The default also covers a request without a mode. The strings are what the container service
    // takes, so they must match the names it knows.
    std::string mode = "uncommitted";
    if (q.mode == records::DiffMode::Branch) mode = "branch";
    if (q.mode == records::DiffMode::Commit) mode = "commit";
    records::FileDiffResponse response;
    response.diff = co_await deployment->container().get_file_diff_full(chat, std::move(mode), std::move(q.sha),
                                                                        std::move(q.path));
    co_return json_ok(json::to_json(response));
}

// Diff streams

asio::awaitable<void> send_diff(http::SseWriter& writer, std::shared_ptr<deployment::SseStream> stream) {
    // Ends in one of two ways: the stream has no more events, or the writer reports that it could
    // not send, in which case no further events are fetched. The shared pointer held in the frame
    // keeps the stream alive until then.
    for (;;) {
        auto event = co_await stream->next();
        if (!event) co_return;
        if (!co_await writer.send(event->event, event->data)) co_return;
    }
}

// Wraps a diff stream as a server-sent events response. The stream moves into shared ownership
// because sending starts after this function has returned, and both the stored callback and the
// coroutine it starts need to hold on to it.
http::Response diff_response(deployment::SseStream stream) {
    auto shared = std::make_shared<deployment::SseStream>(std::move(stream));
    http::Response response;
    response.status = 200;
    response.sse = [shared](http::SseWriter& writer) { return send_diff(writer, shared); };
    return response;
}

/// A listing git would not stage (a required filter that fails, a file it may not
/// read) is answered as the commit route answers the same refusal.
[[noreturn]] void rethrow_with_git_refusal() {
    // Must be called from inside a catch block: the bare throw picks up the exception being
    // handled, and without one the program would terminate. This lets both diff routes share the
    // translation.
    try {
        throw;
    } catch (const deployment::ContainerError& e) {
        // Only a container error that wraps a git failure can be translated. Others go on to the
        // caller unchanged.
        if (e.kind() != deployment::ContainerError::Kind::Git || !e.source()) throw;
        try {
            std::rethrow_exception(e.source());
        } catch (const GitServiceError& git) {
            // An exception thrown from a handler is not caught by the handlers next to it, so the
            // conflict answer leaves this function and is not swallowed by the catch-all below.
            if (git.refused()) throw git_refusal(git);
        } catch (...) {
        }
        // The inner exception is finished with by now, so this rethrows the original container
        // error. It is reached when the source was some other exception or a git error that is not
        // a refusal.
        throw;
    }
}

asio::awaitable<http::Response> stream_chat_diff(const LocalDeploymentPtr& deployment, http::Request& request) {
    // The stream is obtained before any response is built, so a failure at this stage can still be
    // answered with a proper error status. Once events are flowing, the status has already been
    // sent.
    auto chat = loaded<models::Chat>(request);
    std::optional<deployment::SseStream> stream;
    try {
        stream = co_await deployment->container().get_diff(std::move(chat));
    } catch (const deployment::ContainerError&) {
        rethrow_with_git_refusal();
    }
    co_return diff_response(std::move(*stream));
}

asio::awaitable<http::Response> stream_uncommitted_diff(const LocalDeploymentPtr& deployment,
                                                        http::Request& request) {
    // Works like the full diff route, including the translation of git refusals, but asks for the
    // uncommitted changes.
    auto chat = loaded<models::Chat>(request);
    std::optional<deployment::SseStream> stream;
    try {
        stream = co_await deployment->container().get_uncommitted_diff(std::move(chat));
    } catch (const deployment::ContainerError&) {
        rethrow_with_git_refusal();
    }
    co_return diff_response(std::move(*stream));
}

// Editor and file deletion

asio::awaitable<http::Response> open_chat_in_editor(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto body = read_json_body<std::optional<records::chats::OpenEditorRequest>>(request);
    // The stored path is used as it is and no worktree is created for the purpose. A chat that has
    // none yet is refused.
    if (!chat.container_ref) {
        log()->error("No container ref found for chat {}", chat.id);
        validation("No container ref found");
    }
    fs::path path = *chat.container_ref;
    std::optional<std::string> editor_type;
    std::optional<std::string> custom_command;
    if (body) {
        editor_type = body->editor_type;
        custom_command = body->custom_command;
    }
    if (body && body->file_path) {
        // Confined as the task's file routes do: no absolute path, no "..", no link
        // out; a refusal is answered as theirs are.
        auto confine = [worktree = path, relative = *body->file_path] {
            return services::WorktreeFileManager::sanitize_path(worktree, relative);
        };
        // Resolving the path touches the file system, so it runs as a blocking job. The result
        // replaces the worktree as the thing to open, so a request without a file path opens the
        // whole worktree.
        path = co_await utils::spawn_blocking(std::move(confine));
    }
    auto editor = chosen_editor(*deployment, editor_type, custom_command);
    const std::string target = path.string();
    // A second copy, because the call below consumes its argument while the log line after it
    // still needs the path.
    std::string opened = target;
    std::string failure_text = "Failed to open editor for chat " + chat.id.to_string();
    co_await open_in_editor_or_throw(std::move(editor), std::move(opened), std::move(failure_text));
    log()->info("Opened editor for chat {} at path: {}", chat.id, target);
    co_return json_ok(nullptr);
}

// Deletes one file of the worktree and commits the deletion. Path checks and deletion run in a
// single job under the write turn.
asio::awaitable<http::Response> delete_chat_file(const LocalDeploymentPtr& deployment, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    auto query = read_query<records::DeleteFileQuery>(request);
    const std::string file = query.file_path;
    const fs::path worktree = co_await worktree_of(deployment, chat);

    const auto git = git_of(deployment);
    // A refused path (also one a link swapped in refuses while the file goes) is
    // answered as the task's file routes answer it; a failure of git is logged.
    auto remove = [worktree, file](const services::GitService& git) -> std::optional<std::string> {
        // Called for its check alone: it throws on a path that leaves the worktree, and its result
        // is not used. Running it here, directly before the deletion, keeps the gap between check
        // and use short.
        services::WorktreeFileManager::sanitize_path(worktree, file);
        // A path into the git directory lies inside the worktree and would pass the check above,
        // yet deleting there would damage the repository, so it is refused separately.
        if (services::ConfinedDir::reaches_git_dir(services::ConfinedDir::components(file)))
            throw services::WorktreeGitDirRefused(file);
        try {
            git.delete_file_and_commit(worktree, file);
        } catch (const GitServiceError& e) {
            // A refusal by git becomes a 409 at once. Other git failures are returned as text, so
            // that they can be logged with the chat and file before being thrown.
            if (e.refused()) throw git_refusal(e);
            return std::string(e.what());
        }
        return std::nullopt;
    };
    const auto turn = co_await write_turn(worktree);
    if (auto failure = co_await git.run(std::move(remove))) {
        log()->error("Failed to delete file '{}' from task chat {}: {}", file, chat.id, *failure);
        throw ApiError::wrapped(ApiError::Kind::GitService, "GitServiceError", *failure);
    }
    co_return json_ok(nullptr);
}

}  // namespace

std::string merge_commit_message(const models::Task& task) {
    const std::string id = task.id.to_string();
    // Uses the part of the id before its first dash. A task "Fix login" whose id begins
    // "1a2b3c4d-" gives "Fix login (orvanta 1a2b3c4d)".
    std::string message = task.title + " (orvanta " + id.substr(0, id.find('-')) + ")";
    // A blank line separates the description from the subject, as git expects. A description made
    // up of whitespace is left out, while any other is appended untrimmed.
    if (task.description && !utils::text::trim(*task.description).empty()) message += "\n\n" + *task.description;
    return message;
}

void mount_chat_git_routes(http::Router& router, LocalDeploymentPtr deployment) {
    // Every route here is a chat's, under the loader of the chat its id names.
    enum class Loads { Chat };
    const auto with = bound_to(deployment);
    const RouteRow<Loads> rows[] = {
        {"GET", "/api/chats/{id}/branch-status", with(&get_branch_status), Loads::Chat},
        {"POST", "/api/chats/{id}/push", with(&push_chat_branch), Loads::Chat},
        {"POST", "/api/chats/{id}/discard", with(&discard_changes), Loads::Chat},
        {"POST", "/api/chats/{id}/conflicts/abort", with(&abort_chat_conflicts), Loads::Chat},
        {"POST", "/api/chats/{id}/pr", with(&create_github_pr), Loads::Chat},
        {"POST", "/api/chats/{id}/merge", with(&merge_chat), Loads::Chat},
        {"POST", "/api/chats/{id}/commit", with(&commit_changes), Loads::Chat},
        {"POST", "/api/chats/{id}/rollback-commit", with(&rollback_commit), Loads::Chat},
        {"POST", "/api/chats/{id}/rebase", with(&rebase_chat), Loads::Chat},
        {"GET", "/api/chats/{id}/commit-info", with(&get_commit_info), Loads::Chat},
        {"GET", "/api/chats/{id}/commit-compare", with(&compare_commit_to_head), Loads::Chat},
        {"GET", "/api/chats/{id}/commit-diff", with(&get_commit_diff), Loads::Chat},
        {"GET", "/api/chats/{id}/file-diff", with(&get_chat_file_diff), Loads::Chat},
        {"GET", "/api/chats/{id}/diff", with(&stream_chat_diff), Loads::Chat},
        {"GET", "/api/chats/{id}/diff-uncommitted", with(&stream_uncommitted_diff), Loads::Chat},
        {"POST", "/api/chats/{id}/open-editor", with(&open_chat_in_editor), Loads::Chat},
        {"POST", "/api/chats/{id}/delete-file", with(&delete_chat_file), Loads::Chat},
    };
    // Rows marked with Chat run behind this loader. The handlers depend on it, since they take the
    // chat from the request without checking that it is there, so a row added without the mark
    // would break that assumption.
    mount_table(router, rows, Loads::Chat, middleware::load_chat_middleware(deployment));
}

}  // namespace orvanta::server::routes
