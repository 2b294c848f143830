#include "server/routes/tasks.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/image.hpp"
#include "db/models/pending_worktree_removal.hpp"
#include "db/write_retry.hpp"
#include "db/models/task.hpp"
#include "deployment/container_error.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/query_records.hpp"
#include "server/records/task_records.hpp"
#include "server/routes/events.hpp"
#include "services/config/editor.hpp"
#include "services/events/change_hook.hpp"
#include "services/events/patches.hpp"
#include "services/model_json/chat.hpp"
#include "services/model_json/task.hpp"
#include "services/task/task_service.hpp"
#include "services/worktree_file_manager.hpp"
#include "services/worktree_manager.hpp"
#include "server/text_limits.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/response.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using services::task::TaskService;
using utils::Uuid;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::tasks"); }

/// A failure of task creation: 404 when its text says something was not found.
[[noreturn]] void throw_creation_failure(const std::string& text) {
    if (text.find("not found") != std::string::npos) throw ApiError::not_found(text);
    throw ApiError::io(text);
}

json::Json task_created_properties(const models::Task& task, bool has_images) {
    json::Json properties = json::Json::object();
    properties["task_id"] = task.id.to_string();
    properties["project_id"] = task.project_id.to_string();
    properties["has_description"] = task.description.has_value();
    properties["has_images"] = has_images;
    return properties;
}

json::Json chat_started_properties(Uuid task_id, const executors::ExecutorProfileId& profile, Uuid chat_id,
                                   bool is_step) {
    const json::Json profile_json = json::to_json(profile);
    json::Json properties = json::Json::object();
    properties["task_id"] = task_id.to_string();
    properties["executor"] = profile_json.value("executor", json::Json());
    properties["variant"] = profile.variant ? json::Json(*profile.variant) : json::Json();
    properties["chat_id"] = chat_id.to_string();
    properties["is_step_execution"] = is_step;
    return properties;
}

json::Json start_response(const services::task::WorkflowStartResult& started) {
    records::StartTaskResponse response;
    response.task_id = started.task_id;
    response.chat_id = started.chat_id;
    response.is_step_execution = started.is_step;
    response.chat_title = started.step_name;
    return json::to_json(response);
}

/// Awaits a task's start. Its failure answers as an I/O error of the service's text,
/// unless the task went meanwhile (a deletion crossed the start): that is 404, as
/// for any request on a task that is not there.
asio::awaitable<services::task::WorkflowStartResult> started_or_refused(
    const RouteContext& ctx, Uuid task_id, asio::awaitable<services::task::WorkflowStartResult> starting) {
    std::optional<std::string> failure;
    bool gone = false;
    try {
        co_return co_await std::move(starting);
    } catch (const deployment::ContainerError& e) {
        failure = e.what();
        gone = e.kind() == deployment::ContainerError::Kind::Gone;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // What the start wrote into a task deleted under it fails as the database's error
    // (a foreign key, a missing row): the task's absence is the answer.
    if (!gone) {
        std::optional<models::Task> still;
        try {
            still = co_await models::Task::find_by_id(pool_of(ctx), task_id);
            gone = !still;
        } catch (const std::exception& e) {
            log()->warn("Task {} whose start failed could not be read again: {}", task_id, e.what());
        }
    }
    if (gone) throw ApiError::not_found("Task not found");
    throw ApiError::io(*failure);
}

namespace limits = server::text_limits;

// A title reaches commit messages and the branch name, a description the merge's
// commit message; a base branch is handed to git.
void check_task_texts(const std::optional<std::string>& title, const std::optional<std::string>& description) {
    limits::require_text("title", title, limits::kTitleBytes);
    limits::require_text("description", description);
}

/// The task's first chat, created and set up, with no execution yet.
asio::awaitable<std::pair<models::Task, models::Chat>> initialize(const RouteContext& ctx, models::CreateTask task,
                                                                  Uuid id, std::string base_branch) {
    check_task_texts(task.title, task.description);
    limits::require_text("base_branch", base_branch, limits::kNameBytes);
    if (task.default_executor_profile_id && task.default_executor_profile_id->is_object()) {
        const auto variant = task.default_executor_profile_id->find("variant");
        if (variant != task.default_executor_profile_id->end() && variant->is_string()) {
            limits::require_text("default_executor_profile_id.variant", variant->get_ref<const std::string&>(),
                                 limits::kNameBytes);
        }
    }
    const auto notifications =
        ctx.deployment->config()->read([](const services::config::Config& c) { return c.notifications; });
    auto service = ctx.workflow_tasks();
    std::optional<std::pair<models::Task, models::Chat>> created;
    std::optional<std::string> failure;
    try {
        created = co_await service.initialize_workflow_task(std::move(task), id, std::move(base_branch), notifications);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw_creation_failure(*failure);
    co_return std::move(*created);
}

// Creation and start

asio::awaitable<http::Response> create_task(const RouteContext& ctx, http::Request& request) {
    auto payload = read_json_body<records::CreateTaskRequest>(request);

    const Uuid id = Uuid::new_v4();
    log()->debug("Creating task '{}' in project {}", payload.task.title, payload.task.project_id);
    const bool has_images = payload.task.image_ids.has_value();
    auto [task, chat] = co_await initialize(ctx, std::move(payload.task), id, std::move(payload.base_branch));
    ctx.track("task_created", task_created_properties(task, has_images));

    models::TaskWithChatStatus listed;
    listed.task = std::move(task);
    listed.branch = chat.branch;
    listed.base_branch = chat.base_branch;
    co_return json_ok(json::to_json(listed));
}

asio::awaitable<http::Response> create_task_and_start_chat(const RouteContext& ctx, http::Request& request) {
    auto payload = read_json_body<records::CreateAndStartChatRequest>(request);

    const Uuid id = Uuid::new_v4();
    log()->debug("Creating and starting chat for task '{}' in project {}", payload.task.title, payload.task.project_id);
    const bool has_images = payload.task.image_ids.has_value();
    auto [task, chat] = co_await initialize(ctx, std::move(payload.task), id, payload.base_branch);
    ctx.track("task_created", task_created_properties(task, has_images));

    const auto profile = services::records::default_executor_profile_id(task);
    if (!profile) throw ApiError::conflict("Task missing default_executor_profile_id");

    // A start that fails keeps the task: its row, root chat and worktree stay, with no
    // run left going, so that the user can mend what stopped it and start it again.
    auto service = ctx.workflow_tasks();
    auto starting = service.start_root_chat_execution(task, chat, *profile, payload.base_branch);
    const auto started = co_await started_or_refused(ctx, task.id, std::move(starting));
    ctx.track("chat_started", chat_started_properties(task.id, *profile, started.chat_id, started.is_step));
    log()->info("Started workflow execution for task {} - chat: {}, is_step: {}", task.id, started.chat_id,
                started.is_step);
    co_return json_ok(start_response(started));
}

asio::awaitable<http::Response> start_task(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto payload = read_json_body<records::StartTaskRequest>(request);
    log()->debug("Starting non-started task '{}' (id: {})", task.title, task.id);

    auto finding = models::Chat::find_by_task_id(pool_of(ctx), task.id);
    auto chats = co_await failing_as(&chat_failure, std::move(finding));
    if (chats.empty()) throw ApiError::not_found("No chat found for task " + task.id.to_string());
    models::Chat chat = std::move(chats.front());

    if (co_await ctx.deployment->container().has_running_processes(task.id)) {
        throw ApiError::conflict("Task is already running. Please wait for current execution to complete.");
    }

    executors::ExecutorProfileId profile;
    if (payload.executor_profile_id) {
        profile = *payload.executor_profile_id;
    } else {
        profile = executors::parse_executor_profile_id(chat.executor_profile_id.dump());
    }
    limits::require_text("base_branch", payload.base_branch, limits::kNameBytes);
    if (payload.executor_profile_id) {
        limits::require_text("executor_profile_id.variant", payload.executor_profile_id->variant, limits::kNameBytes);
    }
    std::string base_branch = payload.base_branch.value_or(chat.base_branch);

    auto service = ctx.workflow_tasks();
    auto starting = service.start_root_chat_execution(task, chat, profile, std::move(base_branch));
    const auto started = co_await started_or_refused(ctx, task.id, std::move(starting));

    json::Json properties = chat_started_properties(task.id, profile, started.chat_id, started.is_step);
    properties["started_via"] = "start_task_endpoint";
    ctx.track("chat_started", std::move(properties));
    log()->info("Started workflow execution for task {} - chat: {}, is_step: {}", task.id, started.chat_id,
                started.is_step);
    co_return json_ok(start_response(started));
}

// Reads, update and lists

asio::awaitable<http::Response> get_task(http::Request& request) {
    co_return json_ok(json::to_json(loaded<models::Task>(request)));
}

asio::awaitable<http::Response> update_task(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto payload = read_json_body<models::UpdateTask>(request);
    check_task_texts(payload.title, payload.description);

    const auto image_ids = payload.image_ids;
    auto& pool = pool_of(ctx);
    // Under the task's turn a deletion is either done, and the task answered gone, or
    // waits for the edit.
    auto turn = co_await ctx.deployment->local_container().door().task_turn(task.id);
    std::optional<models::Task> updated;
    try {
        updated = co_await models::Task::update(pool, task.id, task.project_id, std::move(payload));
    } catch (const db::RowNotFound&) {
        updated.reset();
    }
    if (!updated) throw ApiError::not_found("Task not found");
    if (image_ids) {
        co_await models::TaskImage::delete_by_task_id(pool, task.id);
        co_await models::TaskImage::associate_many_dedup(pool, task.id, *image_ids);
    }
    co_return json_ok(json::to_json(*updated));
}

// Makes the kept answer's next copy while nobody waits for it.
asio::awaitable<void> prepare_next_copy(std::shared_ptr<services::events::ListTextCache> kept,
                                        std::optional<Uuid> project) {
    try {
        co_await utils::spawn_blocking([&] { kept->make_spare(project); });
    } catch (const std::exception& e) {
        log()->debug("The next copy of a task list was not made: {}", e.what());
    }
}

// A board's answer is the same text until a row it shows changes: it is kept
// beside the hooked connections, which see every commit, and read again only after
// one. Looked up and read on one connection of the pool.
asio::awaitable<http::Response> listed_tasks(const RouteContext& ctx, std::optional<Uuid> project) {
    std::shared_ptr<services::events::ListTextCache> kept;
    auto body = co_await pool_of(ctx).run([&](db::sqlite::Connection& c) {
        kept = services::events::list_text_cache_of(c);
        if (kept) {
            if (auto copy = kept->take_copy(project)) return std::move(*copy);
        }
        const auto stamp = kept ? kept->stamp() : 0;
        auto tasks = project ? models::Task::read_project_list(c, *project) : models::Task::read_all_list(c);
        auto text = std::make_shared<const std::string>(std::move(json_ok_text(tasks).body));
        if (kept) kept->store(project, stamp, text);
        return std::string(*text);
    });
    if (kept) asio::co_spawn(co_await asio::this_coro::executor, prepare_next_copy(kept, project), asio::detached);
    co_return http::Response::json(200, std::move(body));
}

asio::awaitable<http::Response> get_tasks(const RouteContext& ctx, http::Request& request) {
    auto query = read_query<records::TaskListQuery>(request);
    co_return co_await listed_tasks(ctx, query.project_id);
}

asio::awaitable<http::Response> get_global_tasks(const RouteContext& ctx, http::Request&) {
    co_return co_await listed_tasks(ctx, std::nullopt);
}

asio::awaitable<http::Response> get_archived_tasks(const RouteContext& ctx, http::Request& request) {
    auto query = read_query<records::TaskListQuery>(request);
    const Uuid project_id = query.project_id;
    auto finding = models::Task::find_archived_by_project_id(pool_of(ctx), project_id);
    const auto tasks = co_await failing_as(&ApiError::io, std::move(finding));
    co_return json_ok_text(tasks);
}

// Live lists

asio::awaitable<http::Response> stream_tasks_ws(const RouteContext& ctx, http::Request& request) {
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    auto query = read_query<records::TaskListQuery>(request);
    http::Response response = http::Response::empty(101);
    response.websocket = tasks_ws_closure(ctx.deployment, query.project_id);
    co_return response;
}

asio::awaitable<http::Response> stream_global_tasks_ws(const RouteContext& ctx, http::Request& request) {
    if (auto refusal = refuse_without_upgrade(request)) co_return std::move(*refusal);
    http::Response response = http::Response::empty(101);
    response.websocket = tasks_ws_closure(ctx.deployment, std::nullopt);
    co_return response;
}

// Deletion

// Stops the processes of `running` that belong to the task (only its terminals when
// `terminals_only`); each stop ends the process's whole group before it returns.
asio::awaitable<void> stop_listed(const RouteContext& ctx, Uuid task_id, std::vector<models::ExecutionProcess> running,
                                  bool terminals_only) {
    auto& pool = pool_of(ctx);
    for (auto& process : running) {
        const Uuid process_id = process.id;
        if (terminals_only && process.run_reason != models::ExecutionProcessRunReason::Terminal) continue;
        std::optional<std::string> failure;
        try {
            const auto owner = co_await models::ExecutionProcess::find_task_id(pool, process_id);
            if (owner != task_id) continue;
            log()->info("Stopping execution process {} of task {} before its deletion", process_id, task_id);
            const deployment::StopOutcome outcome;
            co_await ctx.deployment->container().stop_execution(std::move(process), outcome);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure) continue;
        // A run that ended by itself meanwhile has nothing left to stop.
        const auto now = co_await models::ExecutionProcess::find_by_id(pool, process_id);
        if (now && now->status != models::ExecutionProcessStatus::Running) continue;
        throw ApiError::wrapped(ApiError::Kind::Container, "ContainerError", *failure);
    }
}

// Stops every running process of the task (main chats, sub-chats, dev servers, soft-
// deleted turns alike).
asio::awaitable<void> stop_task_processes(const RouteContext& ctx, Uuid task_id) {
    std::vector<models::ExecutionProcess> running;
    {
        // A run whose start is under way holds the task's turn until its child is
        // there to stop: the list is read after it, so every run on it can be stopped.
        auto turn = co_await ctx.deployment->local_container().door().task_turn(task_id);
        running = co_await models::ExecutionProcess::find_running(pool_of(ctx));
    }
    co_await stop_listed(ctx, task_id, std::move(running), false);
}

// Nobody waits for it: the task is gone from the database and every list already.
// What it has yet to remove stays listed in the database until it is gone, so a
// server stopped meanwhile finishes it at its next start.
asio::awaitable<void> background_worktree_cleanup(std::shared_ptr<local_deployment::LocalContainerService> container,
                                                  Uuid task_id,
                                                  std::vector<models::PendingWorktreeRemoval> removals) {
    log()->info("Starting background cleanup for task {} ({} worktrees)", task_id, removals.size());
    co_await container->remove_deleted_worktrees(std::move(removals));
    log()->info("Background cleanup completed for task {}", task_id);
}

// The worktrees of the task's main chats, newest chat first; chats that share one
// (step chats of one task) name it once.
asio::awaitable<std::vector<services::WorktreeCleanup>> task_worktrees(const RouteContext& ctx,
                                                                       const models::Task& task) {
    auto& pool = pool_of(ctx);
    std::vector<models::Chat> chats;
    std::optional<std::string> failure;
    try {
        chats = co_await models::Chat::find_by_task_id(pool, task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to fetch task chats for task {}: {}", task.id, *failure);
        throw ApiError::wrapped(ApiError::Kind::Chat, "ChatError", *failure);
    }
    auto project = co_await models::Task::parent_project(pool, task);
    if (!project) throw db::RowNotFound();

    std::vector<services::WorktreeCleanup> items;
    std::set<std::string> seen;
    for (const auto& chat : chats) {
        if (!chat.container_ref || !seen.insert(*chat.container_ref).second) continue;
        items.push_back({fs::path(*chat.container_ref), chat.id.to_string(), project->git_repo_path});
    }
    co_return items;
}

// Whether the task has work running that a deletion would orphan: a process of any of
// its chats (a reviewer's sub-chat too, whose rows go with the task). A terminal is the
// user's own shell: it is ended with the task, not waited for.
asio::awaitable<bool> runs_work(const RouteContext& ctx, Uuid task_id) {
    auto& pool = pool_of(ctx);
    for (const auto& process : co_await models::ExecutionProcess::find_running(pool)) {
        if (process.run_reason == models::ExecutionProcessRunReason::Terminal) continue;
        if (co_await models::ExecutionProcess::find_task_id(pool, process.id) == task_id) co_return true;
    }
    co_return false;
}

constexpr std::string_view kTaskRunsWork =
    "Task has running execution processes. Please wait for them to complete or stop them first.";

// A deletion waits for a busy database under the one write policy, though not for
// as long as work nobody waits for: somebody waits for this answer.
constexpr db::WriteRetryPolicy kDeletionRetry{std::chrono::milliseconds(100), std::chrono::milliseconds(2000),
                                              std::chrono::minutes(1)};

// What a deletion removed: the task (none when another request deleted it first) and
// the worktrees it has yet to remove.
struct Deleted {
    std::uint64_t tasks = 0;
    std::vector<models::PendingWorktreeRemoval> removals;
};

// Deletes the task under its turn: no run of the task starts while the turn is held,
// so what runs now is all that will have run, and the worktrees listed are all it has.
// They are stored with the deletion, to be removed once it is answered.
asio::awaitable<Deleted> delete_under_turn(const RouteContext& ctx, const models::Task& task) {
    auto& pool = pool_of(ctx);
    Deleted out;
    auto turn = co_await ctx.deployment->local_container().door().task_turn(task.id);
    if (co_await runs_work(ctx, task.id)) throw ApiError::conflict(std::string(kTaskRunsWork));
    // The task's terminals end with it, also one opened since the caller looked: its
    // shell would outlive the rows that name it. Their stops take no turn.
    auto running = co_await models::ExecutionProcess::find_running(pool);
    co_await stop_listed(ctx, task.id, std::move(running), true);
    auto items = co_await task_worktrees(ctx, task);
    for (auto& item : items) {
        models::PendingWorktreeRemoval removal;
        removal.id = Uuid::new_v4();
        removal.task_id = task.id;
        if (auto chat_id = Uuid::parse(item.chat_id)) removal.chat_id = *chat_id;
        removal.worktree_path = item.worktree_path.string();
        if (item.repo_path) removal.git_repo_path = item.repo_path->string();
        out.removals.push_back(std::move(removal));
    }
    auto write = [&]() -> asio::awaitable<void> {
        out.tasks = co_await models::PendingWorktreeRemoval::delete_task_keeping(pool, task.id, out.removals);
    };
    auto waiting = [&task](const db::WriteFailure& failure, std::chrono::milliseconds pause) {
        log()->warn("Deletion of task {} is tried again in {} ms: {}", task.id, pause.count(), failure.text);
    };
    const auto failure = co_await db::retry_write(write, waiting, false, kDeletionRetry);
    if (failure) throw db::DatabaseError(failure->text);
    co_return out;
}

asio::awaitable<http::Response> delete_task(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    if (co_await runs_work(ctx, task.id)) throw ApiError::conflict(std::string(kTaskRunsWork));
    auto deleted = co_await delete_under_turn(ctx, task);
    // Deleted meanwhile by another request.
    if (deleted.tasks == 0) throw ApiError::not_found("Task not found");
    ctx.deployment->events_msg_store()->push_patch(services::events::task_patch::remove(task.id));
    asio::co_spawn(co_await asio::this_coro::executor,
                   background_worktree_cleanup(ctx.deployment->container_ptr(), task.id, std::move(deleted.removals)),
                   asio::detached);
    co_return http::Response::json(202, utils::response::ApiResponse::ok(nullptr).to_text());
}

// Archive

asio::awaitable<http::Response> archive_task(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto archiving =
        TaskService::archive_task(pool_of(ctx), *ctx.container_access, *ctx.deployment->events_msg_store(), task);
    const std::size_t subtasks = co_await failing_as(&ApiError::io, std::move(archiving));
    json::Json properties = json::Json::object();
    properties["task_id"] = task.id.to_string();
    properties["subtask_count"] = subtasks;
    ctx.track("task_archived", std::move(properties));
    co_return json_ok(nullptr);
}

asio::awaitable<http::Response> unarchive_task(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto unarchiving =
        TaskService::unarchive_task(pool_of(ctx), *ctx.container_access, *ctx.deployment->events_msg_store(), task);
    const std::size_t subtasks = co_await failing_as(&ApiError::io, std::move(unarchiving));
    json::Json properties = json::Json::object();
    properties["task_id"] = task.id.to_string();
    properties["subtask_count"] = subtasks;
    ctx.track("task_unarchived", std::move(properties));
    co_return json_ok(nullptr);
}

// Context files

asio::awaitable<http::Response> get_task_context_files(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    std::string worktree;
    std::optional<std::string> failure;
    try {
        worktree = co_await ctx.deployment->container().get_task_container_ref(task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->debug("Task {} has no worktree yet: {}", task.id, *failure);
        co_return json_ok(json::Json::array());
    }

    const auto config = ctx.deployment->config()->read();
    json::Json files = json::Json::array();
    try {
        const auto info = co_await TaskService::get_task_path_info(pool_of(ctx), task.id, config);
        fs::path root(worktree);
        std::string folder = info.get_context_folder_path();
        auto entries = co_await services::WorktreeFileManager::list_context_files(std::move(root), std::move(folder));
        for (const auto& entry : entries) files.push_back(services::to_json(entry));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // A time before 1970 cannot be written; the answer says so in plain text.
        if (*failure == "SystemTime must be later than UNIX_EPOCH") co_return http::Response::text(500, *failure);
        throw ApiError::io(*failure);
    }
    co_return json_ok(std::move(files));
}

asio::awaitable<http::Response> get_context_folder_path(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    const auto config = ctx.deployment->config()->read();
    std::optional<services::task::TaskPathInfo> info;
    std::optional<std::string> failure;
    try {
        info = co_await TaskService::get_task_path_info(pool_of(ctx), task.id, config);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to get context folder path: {}", *failure);
        throw ApiError::io(*failure);
    }
    json::Json out = json::Json::object();
    out["path"] = info->get_context_folder_path();
    co_return json_ok(std::move(out));
}

// Editor

asio::awaitable<fs::path> working_folder(const RouteContext& ctx, const models::Task& task) {
    auto service = ctx.workflow_tasks();
    auto finding = service.get_task_worktree_path(task);
    co_return co_await failing_as(&ApiError::io, std::move(finding));
}

/// Starts the editor; a failure to start it is answered in the envelope.
asio::awaitable<http::Response> open_in_editor(services::config::EditorConfig editor, std::string path,
                                               std::string failure_text) {
    std::optional<json::Json> error_data;
    try {
        co_await services::config::open_file_async(std::move(editor), std::move(path));
    } catch (const services::config::OpenEditorError& e) {
        log()->error("{}: {}", failure_text, e.what());
        error_data = services::config::OpenEditorErrorCodec::encode(e);
    }
    if (error_data) {
        co_return http::Response::json(200,
                                       utils::response::ApiResponse::error_with_data(std::move(*error_data)).to_text());
    }
    co_return json_ok(nullptr);
}

asio::awaitable<http::Response> open_task_in_editor(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    const auto overrides = read_json_body<std::optional<records::OpenTaskEditorRequest>>(request);

    const fs::path folder = co_await working_folder(ctx, task);
    std::optional<std::string> editor_type;
    std::optional<std::string> custom_command;
    if (overrides) {
        editor_type = overrides->editor_type;
        custom_command = overrides->custom_command;
    }
    auto editor = chosen_editor(*ctx.deployment, editor_type, custom_command);
    std::string target = folder.string();
    std::string failure_text = "Failed to open editor for task " + task.id.to_string();
    co_return co_await open_in_editor(std::move(editor), std::move(target), std::move(failure_text));
}

asio::awaitable<http::Response> open_task_file_in_editor(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    const auto payload = read_json_body<records::OpenFileEditorRequest>(request);

    const fs::path folder = co_await working_folder(ctx, task);
    const std::string relative = payload.file_path;
    // A refused path is answered as the chat's editor route answers it.
    auto confine = [folder, relative] { return services::WorktreeFileManager::sanitize_path(folder, relative); };
    const fs::path full = co_await utils::spawn_blocking(std::move(confine));

    auto editor = chosen_editor(*ctx.deployment, payload.editor_type, payload.custom_command);
    std::string target = full.string();
    std::string failure_text = "Failed to open file in editor for task " + task.id.to_string();
    co_return co_await open_in_editor(std::move(editor), std::move(target), std::move(failure_text));
}

}  // namespace

asio::awaitable<std::uint64_t> delete_task_and_its_work(const RouteContext& ctx, models::Task task) {
    // Processes first: an agent left running would go on writing into the worktree
    // and into rows that are about to go.
    co_await stop_task_processes(ctx, task.id);
    auto deleted = co_await delete_under_turn(ctx, task);
    log()->info("Starting cleanup for task {} ({} worktrees)", task.id, deleted.removals.size());
    co_await ctx.deployment->local_container().remove_deleted_worktrees(std::move(deleted.removals));
    log()->info("Cleanup completed for task {}", task.id);
    co_return deleted.tasks;
}

void mount_task_routes(http::Router& router, RouteContextPtr context) {
    using middleware::load_task_middleware;
    const middleware::DeploymentPtr deployment = context->deployment;
    const auto with = bound_to(context);

    // One row per route: a route under a task's id names its loader here, where it
    // cannot be left out.
    enum class Loads { Nothing, Task };
    const RouteRow<Loads> rows[] = {
        {"GET", "/api/tasks", with(&get_tasks), Loads::Nothing},
        {"POST", "/api/tasks", with(&create_task), Loads::Nothing},
        {"GET", "/api/tasks/global", with(&get_global_tasks), Loads::Nothing},
        {"GET", "/api/tasks/global/stream/ws", with(&stream_global_tasks_ws), Loads::Nothing},
        {"GET", "/api/tasks/archived", with(&get_archived_tasks), Loads::Nothing},
        {"GET", "/api/tasks/stream/ws", with(&stream_tasks_ws), Loads::Nothing},
        {"POST", "/api/tasks/create-and-start-chat", with(&create_task_and_start_chat), Loads::Nothing},
        {"GET", "/api/tasks/{task_id}", get_task, Loads::Task},
        {"PUT", "/api/tasks/{task_id}", with(&update_task), Loads::Task},
        {"DELETE", "/api/tasks/{task_id}", with(&delete_task), Loads::Task},
        {"POST", "/api/tasks/{task_id}/start", with(&start_task), Loads::Task},
        {"POST", "/api/tasks/{task_id}/archive", with(&archive_task), Loads::Task},
        {"POST", "/api/tasks/{task_id}/unarchive", with(&unarchive_task), Loads::Task},
        {"GET", "/api/tasks/{task_id}/context-files", with(&get_task_context_files), Loads::Task},
        {"GET", "/api/tasks/{task_id}/context-files/folder-path", with(&get_context_folder_path), Loads::Task},
        {"POST", "/api/tasks/{task_id}/open-editor", with(&open_task_in_editor), Loads::Task},
        {"POST", "/api/tasks/{task_id}/files/open-editor", with(&open_task_file_in_editor), Loads::Task},
    };
    mount_table(router, rows, Loads::Task, load_task_middleware(deployment));
    mount_task_plan_routes(router, context);
    mount_task_file_routes(router, context);
}

}  // namespace orvanta::server::routes
