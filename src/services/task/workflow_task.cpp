#include "services/task/workflow_task.hpp"

#include <exception>

#include <fmt/format.h>

#include "db/error.hpp"
#include "db/models/image.hpp"
#include "db/models/workflows.hpp"
#include "executors/profile.hpp"
#include "services/git.hpp"
#include "services/model_json/diagnostic.hpp"
#include "services/model_json/task.hpp"
#include "services/task/error.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_prompt.hpp"
#include "services/task/task_service.hpp"
#include "services/task/worktree_sharing.hpp"
#include "services/worktree_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/json/record.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Chat;
using db::models::Task;
using executors::ExecutorProfileId;
using utils::workflow::PlanStepStatus;
using utils::workflow::WorkflowParser;

namespace {

auto log() { return utils::logger("services::services::workflow_task"); }

// A step chat started without sharing a worktree works on this branch, forked
// from the task branch. The task's context folder follows the newest main
// chat's branch without a leading "kiv/", so `plan.md` is found at the same
// place in every worktree of the task.
std::string side_branch_of(const std::string& task_branch) {
    return "kiv/" + std::string(utils::text::branch_to_folder_name(task_branch));
}

}  // namespace

WorkflowTaskService::WorkflowTaskService(db::DatabaseService db, std::shared_ptr<config::SharedConfig> config,
                                         std::shared_ptr<ContainerAccess> container)
    : db_(std::move(db)), config_(std::move(config)), container_(std::move(container)) {}

// Creation

asio::awaitable<std::pair<Task, Chat>> WorkflowTaskService::initialize_workflow_task(
    db::models::CreateTask request, utils::Uuid task_id, std::string base_branch,
    config::NotificationConfig notifications) {
    auto& pool = db_.pool();
    auto workflow = co_await db::models::Workflow::find_by_id(pool, request.workflow_id);
    if (!workflow) throw TaskServiceError(fmt::format("Workflow '{}' not found", request.workflow_id));
    if (!request.default_executor_profile_id) throw TaskServiceError("default_executor_profile_id is required");
    // The profile must read as one before anything is written.
    const auto profile = utils::json::from_json<ExecutorProfileId>(*request.default_executor_profile_id);
    const auto profile_json = utils::json::to_json(profile);
    request.default_executor_profile_id = profile_json;

    const auto image_ids = request.image_ids;
    const std::string workflow_id = request.workflow_id;
    Task task = co_await Task::create(pool, std::move(request), task_id);
    if (image_ids) co_await db::models::TaskImage::associate_many_dedup(pool, task.id, *image_ids);

    db::models::CreateChat chat_data(profile_json, base_branch);
    Chat root = co_await Chat::create_plan_container(pool, std::move(chat_data), task.id);

    std::optional<std::string> failure;
    std::string worktree_ref;
    try {
        worktree_ref = co_await container_->create(root);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // The task never got a worktree to work in (a base branch that is not there
        // ends here): its rows go, so that a failed creation leaves no task behind.
        // Its chat and the links to its images go with the task's row.
        std::optional<std::string> removal;
        try {
            (void)co_await Task::delete_(pool, task.id);
        } catch (const std::exception& e) {
            removal = e.what();
        }
        if (removal) log()->warn("Failed to remove task {} after its creation failed: {}", task.id, *removal);
        throw TaskServiceError("Container creation failed: " + *failure);
    }
    const fs::path worktree(worktree_ref);

    co_await create_task_plan_file(task, worktree, workflow_id);

    try {
        co_await commit_initial_plan(task, worktree);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to commit initial plan.md: {} task_id={}", *failure, task.id);
        const std::string title = "Git Commit Warning";
        const std::string message = fmt::format(
            "Could not commit initial plan for task '{}'. The plan may not persist if the worktree is deleted.",
            task.title);
        co_await container_->notify(notifications, title, message);
        failure.reset();
    }

    try {
        co_await Chat::mark_setup_completed(pool, root.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError("Failed to mark setup complete: " + *failure);
    log()->info("Created workflow task with worktree but without execution task_id={} chat_id={}", task.id, root.id);

    auto reloaded = co_await Chat::find_by_id(pool, root.id);
    if (!reloaded) throw TaskServiceError("Failed to reload chat after creation");
    co_return std::make_pair(std::move(task), std::move(*reloaded));
}

asio::awaitable<fs::path> WorkflowTaskService::get_task_worktree_path(Task task) {
    auto& pool = db_.pool();
    std::optional<Chat> root;
    bool failed = false;
    try {
        root = co_await Chat::find_root_chat(pool, task.id);
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) throw TaskServiceError("Task not found");
    if (root && root->container_ref) co_return fs::path(*root->container_ref);

    std::optional<db::models::Project> project;
    try {
        project = co_await Task::parent_project(pool, task);
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) throw TaskServiceError("Project not found");
    if (!project) {
        const auto message = fmt::format("Project not found for task {}", task.id);
        log()->error("{}", message);
        throw TaskServiceError(message);
    }
    co_return project->git_repo_path;
}

asio::awaitable<void> WorkflowTaskService::commit_initial_plan(Task task, fs::path worktree) {
    const std::string message = "Initialize task: " + task.title;
    std::optional<std::string> failure;
    bool committed = false;
    try {
        committed = co_await utils::spawn_blocking([&worktree, &message] {
            GitService git;
            return git.commit(worktree, message);
        });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError(fmt::format("Failed to commit initial plan.md for task {}: {}", task.id, *failure));
    if (committed) {
        log()->info("Committed initial plan.md for task task_id={}", task.id);
    } else {
        log()->debug("No changes to commit for initial plan.md task_id={}", task.id);
    }
}

asio::awaitable<void> WorkflowTaskService::create_task_plan_file(Task task, fs::path worktree,
                                                                 std::string workflow_id) {
    auto& pool = db_.pool();
    std::optional<db::models::Workflow> workflow;
    try {
        workflow = co_await db::models::Workflow::find_by_id(pool, workflow_id);
    } catch (const std::exception&) {
        co_return;
    }
    if (!workflow) co_return;
    const auto cfg = config_->read();
    std::optional<std::string> failure;
    try {
        co_await PlanManager::write_plan(pool, cfg, worktree, workflow->content, task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to create plan.md for task {}: {}", task.id, *failure);
    } else {
        log()->info("Created plan.md for task {}", task.id);
    }
}

asio::awaitable<std::string> WorkflowTaskService::get_task_container_ref(utils::Uuid task_id) {
    std::vector<Chat> chats;
    std::optional<std::string> failure;
    try {
        chats = co_await Chat::find_by_task_id(db_.pool(), task_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError(*failure);
    if (chats.empty()) throw TaskServiceError(fmt::format("No chats found for task {}", task_id));
    if (!chats.front().container_ref) throw TaskServiceError("Task has no worktree yet");
    co_return *chats.front().container_ref;
}

// Executors

std::optional<ExecutorProfileId> WorkflowTaskService::step_profile(const utils::workflow::PlanStep& step) {
    if (!step.executor_profile_id) return std::nullopt;
    const auto agent = executors::agent_from_key(step.executor_profile_id->executor);
    if (!agent) {
        log()->warn("Invalid executor '{}' specified in step '{}', falling back to request/task executor",
                    step.executor_profile_id->executor, step.name);
        return std::nullopt;
    }
    ExecutorProfileId id;
    id.executor = *agent;
    if (step.executor_profile_id->variant && !step.executor_profile_id->variant->empty()) {
        id.variant = step.executor_profile_id->variant;
    }
    return id;
}

ExecutorProfileId WorkflowTaskService::resolve_step_executor(const Task& task,
                                                             const std::optional<ExecutorProfileId>& step_profile,
                                                             const std::optional<ExecutorProfileId>& request_profile) {
    const auto configs = executors::ExecutorConfigs::get_cached();
    auto usable = [&](const ExecutorProfileId& id) -> std::optional<ExecutorProfileId> {
        if (configs.get_coding_agent(id)) return id;
        if (!id.variant) return std::nullopt;
        ExecutorProfileId plain;
        plain.executor = id.executor;
        if (!configs.get_coding_agent(plain)) return std::nullopt;
        log()->warn("Variant '{}' for executor '{}' is not active, falling back to default variant", *id.variant,
                    executors::agent_key(id.executor));
        return plain;
    };
    if (step_profile) {
        if (auto id = usable(*step_profile)) return *id;
        log()->warn("Step executor '{}' is not active, falling back to request/task executor",
                    records::debug_form(*step_profile));
    }
    if (request_profile) {
        if (auto id = usable(*request_profile)) return *id;
    }
    const auto task_default = records::default_executor_profile_id(task);
    if (task_default) {
        if (auto id = usable(*task_default)) return *id;
    }
    throw TaskServiceError(fmt::format(
        "No valid executor profile available for step. Step executor: {}, Request executor: {}, Task default: {}",
        records::debug_form(step_profile), records::debug_form(request_profile), records::debug_form(task_default)));
}

// Starting

asio::awaitable<WorkflowStartResult> WorkflowTaskService::start_root_chat_execution(Task task, Chat root_chat,
                                                                                    ExecutorProfileId profile,
                                                                                    std::string base_branch) {
    auto& pool = db_.pool();
    if (!root_chat.container_ref) throw TaskServiceError("Root task chat has no container_ref");
    const fs::path worktree(*root_chat.container_ref);
    const auto cfg = config_->read();
    auto text = co_await PlanManager::read_plan(pool, cfg, worktree, task.id);
    if (!text) throw TaskServiceError(fmt::format("Plan.md not found for task {}", task.id));
    const auto plan = WorkflowParser::parse_plan(*text);

    WorkflowStartResult result;
    result.task_id = task.id;
    if (plan.current_step_index) {
        const std::string name = plan.steps[*plan.current_step_index].name;
        std::optional<ExecutorProfileId> requested = profile;
        std::optional<std::string> base = base_branch;
        auto started = co_await start_step(task, worktree, name, requested, base, true);
        result.step_name = name;
        result.chat_id = started.second.id;
        result.is_step = true;
        co_return result;
    }

    // No step is left: the root chat works on the task as a whole.
    const auto mode = PromptMode::stepless();
    auto prompts =
        co_await TaskPromptService::build_hidden_prompt_for_chat(mode, pool, *config_, task.id, root_chat.id,
                                                                 profile.executor);
    std::optional<std::string> failure;
    try {
        co_await Chat::update_hidden_prompt(pool, root_chat.id, prompts.hidden_prompt);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError("Failed to update root chat hidden prompt: " + *failure);
    root_chat.hidden_prompt = prompts.hidden_prompt;
    if (prompts.visible_prompt) {
        try {
            co_await Chat::update_initial_prompt(pool, root_chat.id, *prompts.visible_prompt);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) throw TaskServiceError("Failed to update chat initial prompt: " + *failure);
        root_chat.initial_prompt = prompts.visible_prompt;
    }
    try {
        co_await Chat::clear_plan_container(pool, root_chat.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError("Failed to unmark plan container: " + *failure);

    try {
        co_await container_->copy_task_images_to_worktree(worktree, task.id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to copy task images to worktree: {} task_id={} chat_id={}", *failure, task.id,
                    root_chat.id);
    }
    co_await container_->start_chat(root_chat, profile);
    result.chat_id = root_chat.id;
    result.is_step = false;
    co_return result;
}

asio::awaitable<std::pair<Task, Chat>> WorkflowTaskService::start_step(Task task, fs::path worktree,
                                                                       std::string step_name,
                                                                       std::optional<ExecutorProfileId> profile,
                                                                       std::optional<std::string> base_branch,
                                                                       bool reuse_worktree) {
    auto& pool = db_.pool();
    const auto cfg = config_->read();

    // Held from reading the plan to writing the step's chat id: two starts of one
    // step cannot both find it free, and no other plan edit of this server is lost.
    std::optional<PlanManager::PlanLock> plan_lock;
    {
        auto guard = co_await PlanManager::lock_plan(task.id);
        plan_lock.emplace(std::move(guard));
    }

    auto text = co_await PlanManager::read_plan(pool, cfg, worktree, task.id);
    if (!text) throw TaskServiceError("plan.md not found");
    const auto plan = WorkflowParser::parse_plan(*text);

    // The first step of that title; the chat id is written at its position only.
    const utils::workflow::PlanStep* step = nullptr;
    std::size_t step_index = 0;
    for (const auto& s : plan.steps) {
        if (s.name == step_name) {
            step = &s;
            break;
        }
        ++step_index;
    }
    if (!step) throw TaskServiceError(fmt::format("Step '{}' not found", step_name));
    if (step->chat_id) throw TaskServiceError(fmt::format("Step '{}' already has a chat started", step_name));
    if (step->status == PlanStepStatus::Completed) {
        throw TaskServiceError(fmt::format("Step '{}' is already completed", step_name));
    }

    const auto own_profile = step_profile(*step);
    const ExecutorProfileId resolved = resolve_step_executor(task, own_profile, profile);

    std::string base;
    if (base_branch) {
        base = *base_branch;
    } else {
        const auto chats = co_await Chat::find_by_task_id(pool, task.id);
        if (chats.empty()) throw TaskServiceError(fmt::format("No task chats found for task {}", task.id));
        base = chats.front().base_branch;
    }
    const std::string task_branch = co_await TaskService::get_task_branch(pool, task.id);

    db::models::CreateChat chat_data(utils::json::to_json(resolved), base);
    Chat chat = co_await Chat::create(pool, std::move(chat_data), task.id);

    // Built in two statements: a conditional whose arms are a name and a
    // temporary miscompiles in a coroutine with GCC 12.
    std::string branch = task_branch;
    if (!reuse_worktree) branch = side_branch_of(task_branch);
    co_await Chat::update_branch(pool, chat.id, branch);
    chat.branch = branch;

    const auto mode = PromptMode::step(step_name);
    auto prompts = co_await TaskPromptService::build_hidden_prompt_for_chat(mode, pool, *config_, task.id, chat.id,
                                                                            resolved.executor);
    std::optional<std::string> failure;
    try {
        co_await Chat::update_hidden_prompt(pool, chat.id, prompts.hidden_prompt);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError("Failed to update chat hidden prompt: " + *failure);
    const std::string visible = prompts.visible_prompt.value_or("");
    try {
        co_await Chat::update_initial_prompt(pool, chat.id, visible);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw TaskServiceError("Failed to update chat initial prompt: " + *failure);
    chat.hidden_prompt = prompts.hidden_prompt;
    chat.initial_prompt = visible;

    const std::string marked = WorkflowParser::update_step_chat_id_at(*text, step_index, chat.id);
    co_await PlanManager::write_plan(pool, cfg, worktree, marked, task.id);
    plan_lock.reset();

    // From here on the plan names the chat: a start that fails must take the mark
    // back, or the step could never be started again.
    std::exception_ptr start_failure;
    try {
        try {
            co_await container_->copy_task_images_to_worktree(worktree, task.id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log()->warn("Failed to copy task images to worktree: {} task_id={} chat_id={}", *failure, task.id,
                        chat.id);
        }
        if (reuse_worktree) co_await setup_worktree_reuse(task.id, chat);
        if (!chat.container_ref) {
            // The branch of a chat that shares nothing already exists or has to be
            // forked, which the container's own creation (always a new branch from
            // the base) cannot do.
            const std::string fork_point(utils::text::branch_to_folder_name(task_branch));
            co_await prepare_own_worktree(task, chat, fork_point);
        }
        co_await container_->start_chat(chat, resolved);
    } catch (...) {
        start_failure = std::current_exception();
    }
    if (start_failure) {
        std::optional<std::string> undo_failure;
        try {
            auto undo_lock = co_await PlanManager::lock_plan(task.id);
            auto current = co_await PlanManager::read_plan(pool, cfg, worktree, task.id);
            if (current) {
                const std::string cleared = WorkflowParser::clear_step_chat_id(*current, step_name, chat.id);
                co_await PlanManager::write_plan(pool, cfg, worktree, cleared, task.id);
            }
        } catch (const std::exception& e) {
            undo_failure = e.what();
        }
        if (undo_failure) {
            log()->error("Failed to take back the start of step '{}' for task {}: {}", step_name, task.id,
                         *undo_failure);
        } else {
            log()->info("Step '{}' of task {} did not start; its chat {} was taken out of the plan", step_name,
                        task.id, chat.id);
        }
        std::rethrow_exception(start_failure);
    }
    co_return std::make_pair(std::move(task), std::move(chat));
}

asio::awaitable<void> WorkflowTaskService::setup_worktree_reuse(utils::Uuid task_id, Chat& step_chat) {
    auto& pool = db_.pool();
    std::optional<Chat> source;
    std::optional<std::string> failure;
    try {
        const std::optional<utils::Uuid> exclude = step_chat.id;
        source = co_await WorktreeSharing::find_source_chat(pool, task_id, exclude);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Error finding source chat for worktree reuse: {}", *failure);
        co_return;
    }
    if (!source) {
        log()->debug("No source chat found for worktree reuse");
        co_return;
    }
    try {
        co_await WorktreeSharing::apply_worktree_reuse(pool, step_chat, *source);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to apply worktree reuse for step: {}", *failure);
        co_return;
    }
    log()->info("Step task {} reusing worktree from chat {}", step_chat.id, source->id);
    co_await WorktreeSharing::copy_project_files_and_images(pool, *container_, task_id, *source);
}

asio::awaitable<void> WorkflowTaskService::prepare_own_worktree(const Task& task, Chat& chat,
                                                                const std::string& task_branch) {
    auto& pool = db_.pool();
    auto project = co_await Task::parent_project(pool, task);
    if (!project) throw TaskServiceError("Project not found");
    const std::string branch = *chat.branch;
    const fs::path repo = project->git_repo_path;
    const bool branch_exists = co_await utils::spawn_blocking([&repo, &branch] {
        try {
            GitService git;
            git.get_branch_oid(repo, branch);
            return true;
        } catch (const GitServiceError&) {
            return false;
        }
    });
    fs::path folder = WorktreeManager::worktree_path_for(repo, branch);
    if (branch_exists) {
        // Chats on the same side branch share its one worktree, wherever it is checked
        // out (also in a folder named before folders carried the repository's key).
        auto existing = co_await utils::spawn_blocking(
            [&repo, &branch] { return WorktreeManager::find_worktree_of_branch(repo, branch); });
        if (existing) folder = *existing;
        co_await WorktreeManager::ensure_worktree_exists(repo, branch, folder);
    } else {
        co_await WorktreeManager::create_worktree(repo, branch, folder, task_branch, true);
    }

    if (project->copy_files && !utils::text::trim(*project->copy_files).empty()) {
        std::optional<std::string> failure;
        try {
            co_await container_->copy_project_files(repo, folder, *project->copy_files);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to copy project files: {}", *failure);
    }
    std::optional<std::string> image_failure;
    try {
        co_await container_->copy_task_images_to_worktree(folder, task.id);
    } catch (const std::exception& e) {
        image_failure = e.what();
    }
    if (image_failure) log()->warn("Failed to copy task images to worktree: {}", *image_failure);

    const std::string container_ref = utils::text::from_utf8_lossy(folder.native());
    co_await Chat::update_container_ref_and_branch(pool, chat.id, container_ref, branch);
    chat.container_ref = container_ref;
    log()->info("Step chat {} works in worktree {} on branch {}", chat.id, container_ref, branch);
}

}  // namespace orvanta::services::task
