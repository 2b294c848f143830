/*
 * Serves the JSON routes for chats: the collection, single chats, relations, applied rules,
 * reviewer sub-chats, the dev server and the replacement of a turn. Routes with an id in their
 * path go through route_with_chat, which puts the chat loader on the pattern, so their handlers
 * start from an already loaded chat. Handlers check their input first, then read the database
 * models or hand the work to the container, the chat service or the local container's door.
 * Refusals leave as thrown errors or failure answers; results leave through json_ok. Replacing a
 * turn is the longest path, since it may reset the worktree before the new turn starts.
 */
#include "server/routes/chats.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/chat_applied_rule.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "deployment/container_service.hpp"
#include "local_deployment/chat_turns.hpp"
#include "executors/profile.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/answer_records.hpp"
#include "server/records/chat_records.hpp"
#include "server/records/query_records.hpp"
#include "server/text_limits.hpp"
#include "services/git_async.hpp"
#include "services/model_json/chat.hpp"
#include "services/model_json/diagnostic.hpp"
#include "services/model_json/task.hpp"
#include "services/rules/rules_service.hpp"
#include "services/task/chat_service.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"
#include "utils/response.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using models::ChatError;
using models::ExecutionProcessRunReason;
using utils::Uuid;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::chats"); }

/// The chat's task and that task's project; the database's row-not-found error when
/// either is missing.
asio::awaitable<std::pair<models::Task, models::Project>> task_and_project(const RouteContext& ctx,
                                                                          const models::Chat& chat) {
    auto task = co_await models::Chat::parent_task(pool_of(ctx), chat);
    if (!task) throw db::RowNotFound();
    // The project is reached through the task, so the task has to be found first; both are moved
    // out as values and the caller owns them.
    auto project = co_await models::Task::parent_project(pool_of(ctx), *task);
    if (!project) throw db::RowNotFound();
    co_return std::pair<models::Task, models::Project>(std::move(*task), std::move(*project));
}

// The collection

// A chat the service refused to create answers as a validation error of the chat.
ApiError chat_refusal(std::string_view reason) { return chat_failure("Validation error: " + std::string(reason)); }

// Asks for main chats only; the sub-chats of a chat are listed by get_subchats.
asio::awaitable<http::Response> get_chats(const RouteContext& ctx, http::Request& request) {
    auto query = read_query<records::ChatListQuery>(request);
    const auto task_id = query.task_id;
    auto chats = co_await models::Chat::find_main_chats(pool_of(ctx), task_id);
    co_return json_ok(json::to_json(chats));
}

// Creates a chat for a task and, when the body asks for it, has the service start its first turn.
// The tracking event is sent only in that second case.
asio::awaitable<http::Response> create_chat(const RouteContext& ctx, http::Request& request) {
    auto payload = read_json_body<records::CreateChatBody>(request);
    // Length limits are checked before the service is called, so an oversized name is refused
    // before a chat is created. The second argument names the field as the client knows it.
    server::text_limits::require_text("base_branch", payload.base_branch, server::text_limits::kNameBytes);
    server::text_limits::require_text("executor_profile_id.variant", payload.executor_profile_id.variant,
                                      server::text_limits::kNameBytes);
    // Decided once from the body, then used both for the service call and for the choice of what
    // to track and log, so the two can't disagree.
    const bool auto_start = payload.starts_at_once();
    const auto variant = payload.executor_profile_id.variant;
    const auto executor = payload.executor_profile_id.executor;

    services::task::ChatService service(ctx.deployment->db(), ctx.deployment->config(), ctx.container_access);
    // A body without the reuse flag counts as false. The service and the payload are locals of
    // this coroutine and so outlive the await below, where the creation is completed.
    auto creating = service.create_chat(payload.task_id, payload.executor_profile_id, payload.base_branch,
                                        payload.initial_prompt, payload.reuse_parent_worktree.value_or(false),
                                        auto_start);
    // Turns the service's refusal into an API error through chat_refusal: a reason "no such
    // branch" is answered as "Validation error: no such branch". Nothing below runs in that case.
    const auto chat = co_await failing_as(&chat_refusal, std::move(creating));

    if (auto_start) {
        const executors::ExecutorProfileId started{executor, variant};
        json::Json properties = json::Json::object();
        properties["task_id"] = chat.task_id.to_string();
        // A chat without a variant is tracked with an explicit null, so the key is present in
        // either case.
        properties["variant"] = variant ? json::Json(*variant) : json::Json();
        // Takes the executor's name from the profile's own JSON form, which keeps the event's
        // spelling equal to the API's; a missing key gives null.
        properties["executor"] = json::to_json(started).value("executor", json::Json());
        properties["chat_id"] = chat.id.to_string();
        ctx.track("chat_started", std::move(properties));
        log()->info("Created and started chat {}", chat.id);
    } else {
        log()->info("Created chat {} without starting execution (auto_start=false)", chat.id);
    }
    co_return json_ok(json::to_json(chat));
}

// One chat

asio::awaitable<http::Response> get_chat(const RouteContext&, http::Request& request) {
    co_return json_ok(json::to_json(loaded<models::Chat>(request)));
}

// Asks only for the loaded chat to be stopped and answers with null data once the container's call
// returns; the walk over sub-chats is done in delete_chat.
asio::awaitable<http::Response> stop_chat(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    co_await ctx.deployment->container().try_stop(chat);
    co_return json_ok(nullptr);
}

asio::awaitable<http::Response> delete_chat(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    // The rows of the chat's processes go with it; agents left running would write
    // into rows that are gone, so they end first (the sub-chats' ones too).
    auto& container = ctx.deployment->container();
    // One level is enough: create_subchat refuses a parent that is itself a sub-chat, so a chat
    // with a main chat has none of its own to stop.
    if (!chat.main_chat_id) {
        for (const auto& sub : co_await models::Chat::find_subchats(pool_of(ctx), chat.id)) {
            co_await container.try_stop(sub);
        }
    }
    co_await container.try_stop(chat);
    // Comes last on purpose: if looking up the sub-chats or one of the stops throws, this line
    // isn't reached and the chat's row stays.
    co_await models::Chat::delete_(pool_of(ctx), chat.id);
    co_return json_ok(nullptr);
}

// A chat without a stored draft is no error: the answer is then built in memory, and nothing is
// written to the database.
asio::awaitable<http::Response> get_follow_up_draft(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto draft = co_await models::FollowUpDraft::find_by_chat_id(pool_of(ctx), chat.id);
    records::FollowUpDraftResponse response;
    if (draft) {
        response = records::FollowUpDraftResponse::from(*draft);
    } else {
        // Only the chat's id and the variant are set here; the other fields keep the defaults of
        // the response type.
        response.chat_id = chat.id;
        response.variant = "DEFAULT";
    }
    co_return json_ok(json::to_json(response));
}

// Relations and rules

asio::awaitable<http::Response> get_subchats(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    if (chat.main_chat_id) throw ChatError::validation("Cannot get subchats of a subchat");
    auto subchats = co_await models::Chat::find_subchats(pool_of(ctx), chat.id);
    co_return json_ok(json::to_json(subchats));
}

// Returns the chat itself with its parent task and its child tasks. A failed lookup is logged and
// answered with a bare 500, so the error text stays in the log.
asio::awaitable<http::Response> get_chat_children(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    std::optional<models::TaskRelationships> relations;
    std::optional<std::string> failure;
    try {
        relations = co_await models::Task::find_relationships_for_chat(pool_of(ctx), chat);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to fetch relationships for chat {}: {}", chat.id, *failure);
        co_return http::Response::empty(500);
    }
    // Reached only when the lookup completed, so relations holds a value here.
    json::Json out = json::Json::object();
    // Set to null first so that the key exists even for a chat without a parent task.
    out["parent_task"] = nullptr;
    if (relations->parent_task) out["parent_task"] = json::to_json(*relations->parent_task);
    out["current_chat"] = json::to_json(relations->current_chat);
    out["children"] = json::to_json(relations->children);
    co_return json_ok(std::move(out));
}

// Unlike get_chat_children, a failed lookup here is thrown as a chat validation error that carries
// the text of the cause to the client.
asio::awaitable<http::Response> get_applied_rules(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    std::vector<std::string> paths;
    std::optional<std::string> failure;
    try {
        paths = co_await models::ChatAppliedRule::find_rule_paths_by_chat_id(pool_of(ctx), chat.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to fetch applied rules for chat {}: {}", chat.id, *failure);
        throw ChatError::validation("Failed to fetch applied rules: " + *failure);
    }
    // Starts as an array so that a chat without rules answers with an empty list and not null. One
    // path "a.md" gives {"rules":[{"path":"a.md"}]}.
    json::Json rules = json::Json::array();
    for (auto& path : paths) {
        json::Json entry = json::Json::object();
        entry["path"] = std::move(path);
        rules.push_back(std::move(entry));
    }
    json::Json out = json::Json::object();
    out["rules"] = std::move(rules);
    co_return json_ok(std::move(out));
}

// Reviewer sub-chats

/// The reviewer profile when its agent is installed or signed in, else the default
/// profile.
asio::awaitable<executors::ExecutorProfileId> reviewer_or_default(executors::ExecutorProfileId reviewer,
                                                                  executors::ExecutorProfileId fallback) {
    // The probe holds its own copy of the profile because it runs through spawn_blocking, away
    // from this coroutine. A profile with no configured agent counts as not available.
    auto probe = [reviewer] {
        const auto agent = executors::ExecutorConfigs::get_cached().get_coding_agent(reviewer);
        return agent && agent->get_availability_info().is_available();
    };
    // The availability check may block, so it is kept off the thread that serves the requests;
    // this coroutine is suspended until the result is there.
    const bool available = co_await utils::spawn_blocking(std::move(probe));
    if (available) co_return reviewer;
    log()->warn("Reviewer profile {} not available, falling back to default executor profile",
                services::records::debug_form(reviewer));
    co_return fallback;
}

// Adds a reviewer chat under a main chat and starts its first turn. All refusals come before the
// insert, so a rejected request leaves no sub-chat row behind.
asio::awaitable<http::Response> create_subchat(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto payload = read_json_body<records::CreateSubchatRequest>(request);
    auto& pool = pool_of(ctx);

    if (chat.main_chat_id) throw ChatError::validation("Cannot create subchat of a subchat");
    if (payload.chat_role != models::ChatRole::Reviewer) {
        throw ChatError::validation("Only 'reviewer' chat_role is currently supported");
    }
    // Trimming serves the check only: a prompt of blanks is refused, while an accepted one is
    // stored and sent with its outer whitespace intact.
    if (utils::text::trim(payload.prompt).empty()) throw ChatError::validation("Prompt cannot be empty");
    // The task and the project are looked up to prove that the chat still has both; a missing one
    // gets its own message, not the row-not-found error.
    const auto task = co_await models::Chat::parent_task(pool, chat);
    if (!task) throw ChatError::validation("Task not found");
    const auto project = co_await models::Task::parent_project(pool, *task);
    if (!project) throw ChatError::validation("Project not found");

    // Both profiles are copied out in a single read, so they belong to the same state of the
    // configuration, and no reference into it is held across the awaits below.
    const auto profiles = ctx.deployment->config()->read([](const services::config::Config& c) {
        return std::pair(c.reviewer_profile, c.executor_profile);
    });
    // An unset reviewer profile is how the feature is switched off. The default profile stands in
    // only for a reviewer that is set but not available.
    if (!profiles.first) throw ApiError::bad_request("Reviewer feature is disabled");
    const executors::ExecutorProfileId profile = co_await reviewer_or_default(*profiles.first, profiles.second);

    // Stores the profile after the fallback was decided, so the row names the one the turn is
    // started with. The insert precedes the start because the turn needs the new sub-chat.
    const auto subchat = co_await models::Chat::insert_subchat(pool, chat.id, models::ChatRole::Reviewer,
                                                               json::to_json(profile), payload.prompt);

    auto process = co_await ctx.deployment->local_container().door().start_subchat_turn(chat, subchat, payload.prompt,
                                                                                        profile);

    log()->info("Created critic subchat {} for main chat {}", subchat.id, chat.id);
    records::CreateSubchatResponse response;
    response.chat = subchat;
    response.execution_process = records::ExecutionProcessResponse::from(std::move(process));
    co_return json_ok(json::to_json(response));
}

// Dev server

asio::awaitable<http::Response> start_dev_server(const RouteContext& ctx, http::Request& request) {
    // Starts the project's dev server in this chat's worktree context, after asking every running
    // dev server of the project to stop, including those that other chats started.
    const auto chat = loaded<models::Chat>(request);
    const auto owners = co_await task_and_project(ctx, chat);
    const models::Project& project = owners.second;

    std::vector<models::ExecutionProcess> running;
    std::optional<std::string> failure;
    try {
        running = co_await models::ExecutionProcess::find_running_dev_servers_by_project(pool_of(ctx), project.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to find running dev servers for project {}: {}", project.id, *failure);
        throw ChatError::validation(*failure);
    }
    // Refused before the running dev servers are stopped: a stopping server ends them itself.
    ctx.deployment->local_container().executions().refuse_when_stopping();
    auto& container = ctx.deployment->container();
    for (const auto& process : running) {
        log()->info("Stopping existing dev server {} for project {}", process.id, project.id);
        // Cleared in each round; otherwise one failed stop would be logged again for the processes
        // after it.
        failure.reset();
        try {
            co_await container.stop_execution(process);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A failed stop is logged and the loop goes on, so one stubborn process doesn't keep the
        // others running or prevent the new start.
        if (failure) log()->error("Failed to stop dev server {}: {}", process.id, *failure);
    }
    // Only after the stops: a project whose script was removed still has its old dev
    // servers ended by a start.
    if (!project.dev_script) co_return json_failure("No dev server script configured for this project");

    // The script is wrapped as a Bash request with the dev server context, and the run reason
    // below marks the process as a dev server as well.
    executors::ExecutorAction action(executors::ScriptRequest{*project.dev_script, executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::DevServer});
    co_await ctx.deployment->local_container().start_execution(chat, std::move(action), ExecutionProcessRunReason::DevServer);
    co_return json_ok(nullptr);
}

// Turn replacement

/// What the worktree needs and got before a replaced turn runs again.
struct ResetOutcome {
    // True when HEAD is not at the target commit or the worktree is dirty, whether or not a reset
    // was allowed.
    bool needed = false;
    // True only when the git reset ran without an error, so needed without applied means it was
    // not asked for, was held back by changes, or failed.
    bool applied = false;
};

// Compares the chat's worktree with the target commit and resets it when the two flags allow that.
// With perform false it only reports whether a reset is needed.
asio::awaitable<ResetOutcome> reset_to_target(const RouteContext& ctx, const models::Chat& chat,
                                              const std::string& target, bool perform, bool force_when_dirty) {
    auto& container = ctx.deployment->container();
    // Must come before the git calls, since it supplies the worktree path that they work on.
    const fs::path worktree = co_await container.ensure_container_exists(chat);
    const services::AsyncGit git(container.git());
    // Captures the path by value because the git service runs the callable elsewhere. A worktree
    // whose HEAD can't be read gives no value, not an error.
    auto read_head = [worktree](const services::GitService& git) -> std::optional<std::string> {
        try {
            return git.get_head_info(worktree).oid;
        } catch (const std::exception& e) {
            log()->warn("No HEAD commit in {} before the reset: {}", worktree.string(), e.what());
            return std::nullopt;
        }
    };
    const std::optional<std::string> head = co_await git.run(std::move(read_head));
    bool clean = true;
    try {
        clean = co_await container.is_container_clean(chat);
    } catch (const std::exception& e) {
        log()->warn("Worktree of chat {} counted as clean, its check failed: {}", chat.id, e.what());
        clean = true;
    }
    const bool dirty = !clean;
    // An unreadable HEAD counts as moved, so a reset is then considered needed.
    const bool moved = !head || *head != target;

    ResetOutcome out;
    if (!perform) {
        out.needed = moved || dirty;
        co_return out;
    }
    bool reset = false;
    bool force = false;
    if (moved) {
        out.needed = true;
        // Uncommitted changes block the reset unless the caller accepts their loss. Moved and
        // dirty with force_when_dirty false gives reset false, so the answer is needed but not
        // applied; with the flag true both reset and force are true.
        reset = !dirty || force_when_dirty;
        // A clean worktree takes force from the caller's flag; a dirty one sets it, which has an
        // effect only if the line above allowed the reset.
        force = dirty ? true : force_when_dirty;
    } else if (dirty) {
        out.needed = true;
        // HEAD is already at the target, so the only thing a reset would do is drop the changes;
        // that happens only with the caller's consent.
        reset = force_when_dirty;
        force = true;
    }
    if (!reset) co_return out;
    auto apply = [worktree, target, force](const services::GitService& git) { git.reset_worktree_to_commit(worktree, target, force); };
    std::optional<std::string> failure;
    try {
        co_await git.run(std::move(apply));
    } catch (const std::exception& e) {
        // A failed reset is not thrown on. The caller sees applied as false and still goes on to
        // replace the turn.
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to reset worktree: {}", *failure);
    } else {
        out.applied = true;
    }
    co_return out;
}

// Runs a turn again with a new prompt: checks the old process, brings the worktree back to the
// commit before it where possible, then lets the door swap the turns.
asio::awaitable<http::Response> replace_process(const RouteContext& ctx, http::Request& request) {
    const auto chat = loaded<models::Chat>(request);
    const auto payload = read_json_body<records::ReplaceProcessRequest>(request);
    server::text_limits::require_text("variant", payload.variant, server::text_limits::kNameBytes);
    auto& pool = pool_of(ctx);

    const auto process = co_await models::ExecutionProcess::find_by_id(pool, payload.process_id);
    if (!process) throw ChatError::validation("Process not found");
    // The process id comes from the request body, so the loader's check of the chat doesn't cover
    // it; without this test a turn of another chat could be named.
    if (process->chat_id != chat.id) throw ChatError::validation("Process does not belong to this chat");

    // Everything the new turn needs is checked before the worktree is reset or a
    // turn dropped: a refused replacement leaves the chat as it was.
    const auto stored = deployment::parse_stored_action(process->executor_action);
    if (!stored) throw ChatError::validation("Executor action is not a valid ExecutorAction JSON object");
    const auto replaced_profile = deployment::coding_agent_profile(*stored);
    if (!replaced_profile) throw ChatError::validation("Couldn't find profile from executor action");
    executors::ExecutorProfileId profile = *replaced_profile;
    // Only the variant can be changed: the executor stays that of the replaced turn, and a body
    // without a variant keeps the old one too.
    if (payload.variant) profile.variant = payload.variant;
    const auto task = co_await models::Chat::parent_task(pool, chat);
    if (!task) throw db::RowNotFound();

    std::optional<std::string> target = process->before_head_commit;
    // When the process has no recorded starting commit, the commit at which the preceding process
    // ended is taken in its place.
    if (!target) target = co_await models::ExecutionProcess::find_prev_after_head_commit(pool, chat.id, process->id);

    records::ReplaceProcessResult result;
    result.target_before_oid = target;
    // With no known target the worktree is left alone and the turn is still replaced; the result
    // then carries no target and the default reset flags.
    if (target) {
        const auto reset =
            co_await reset_to_target(ctx, chat, *target, payload.performs_git_reset(), payload.forces_when_dirty());
        result.git_reset_needed = reset.needed;
        result.git_reset_applied = reset.applied;
    }

    // The stop, the drop and the new turn go through the door, under the task's turn.
    auto replacing = ctx.deployment->local_container().door().replace_turn(chat, process->id, payload.prompt,
                                                                          std::move(profile));
    const auto replaced = co_await std::move(replacing);
    // The count and the new process id come from the door's result, so they describe what was
    // really dropped and started.
    result.deleted_count = static_cast<std::int64_t>(replaced.dropped);
    result.new_execution_id = replaced.process.id;
    co_return json_ok(json::to_json(result));
}

}  // namespace

// Registers the handler and puts the chat loader on the same pattern. Handlers that call
// loaded<models::Chat> depend on that loader, so they must be mounted through here and not with
// router.route alone.
void route_with_chat(http::Router& router, const RouteContextPtr& context, std::string method,
                     std::string_view pattern, http::Handler handler) {
    router.route(std::move(method), pattern, std::move(handler));
    const middleware::DeploymentPtr deployment = context->deployment;
    router.layer(pattern, middleware::load_chat_middleware(deployment));
}

void mount_chat_routes(http::Router& router, RouteContextPtr context) {
    // Wraps a handler that takes the context and a request into one that the router can call with
    // the request alone.
    const auto with = bound_to(context);
    // The two collection routes have no id in their path, so they are registered without the
    // loader, and their handlers must not ask for a loaded chat.
    router.route("GET", "/api/chats", with(&get_chats));
    router.route("POST", "/api/chats", with(&create_chat));
    route_with_chat(router, context, "GET", "/api/chats/{id}", with(&get_chat));
    route_with_chat(router, context, "DELETE", "/api/chats/{id}", with(&delete_chat));
    mount_follow_up_routes(router, context);
    route_with_chat(router, context, "POST", "/api/chats/{id}/replace-process", with(&replace_process));
    route_with_chat(router, context, "POST", "/api/chats/{id}/start-dev-server", with(&start_dev_server));
    route_with_chat(router, context, "GET", "/api/chats/{id}/children", with(&get_chat_children));
    route_with_chat(router, context, "POST", "/api/chats/{id}/stop", with(&stop_chat));
    route_with_chat(router, context, "GET", "/api/chats/{id}/applied-rules", with(&get_applied_rules));
    route_with_chat(router, context, "GET", "/api/chats/{id}/subchats", with(&get_subchats));
    route_with_chat(router, context, "POST", "/api/chats/{id}/subchats", with(&create_subchat));
    route_with_chat(router, context, "GET", "/api/chats/{id}/follow-up-draft", with(&get_follow_up_draft));
}

}  // namespace orvanta::server::routes
