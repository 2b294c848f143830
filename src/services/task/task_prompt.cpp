/*
 * Builds the text that starts a task's chat: a short visible prompt and a long hidden one holding
 * rules, task data, context files and the current plan. build_hidden_prompt_for_chat resolves the
 * task, a worktree and a configuration snapshot, then hands over to build_hidden_prompt, which
 * reads the plan, picks texts by mode, fetches the rules and renders. The templates are filled by
 * replace_placeholders, whose map keys must match the names in braces; a name without a key stays
 * in the prompt as written.
 */
#include "services/task/task_prompt.hpp"

#include <fmt/format.h>

#include "db/models/chat.hpp"
#include "db/models/project.hpp"
#include "services/rules/rules_service.hpp"
#include "services/task/error.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_service.hpp"
#include "utils/text.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStepVisibleTemplate = "Let's implement the step '{step_name}' in our plan\n";
constexpr std::string_view kSteplessVisibleTemplate = "Help me build: {task_title}\n";

constexpr std::string_view kStepInstructions =
    "Your current task is the '{step_name}' step. After completing this step, immediately edit plan.md to mark it "
    "done: change `[ ]` or `[-]` for {step_name} to `[x]`. Do not proceed to other work until you've updated the "
    "plan.\n";

// Enters the hidden template as a value, so a placeholder written in this text would reach the
// agent unreplaced.
constexpr std::string_view kPlanInstructions =
    "How to work with plan.md:\n"
    "- Add workflow steps to plan.md using the format: ### [ ] Step: Step Name\n"
    "- Mark steps complete by changing '[ ]' to '[x]' when finished\n"
    "- Keep plan.md updated with your progress\n"
    "\n"
    "CRITICAL: You MUST update plan.md by marking completed steps with [x] BEFORE you finish working. A task is NOT "
    "complete until plan.md reflects your progress.\n";

// The names in braces here pair with the keys set in HiddenPromptBuilder::render(); rename both
// together.
constexpr std::string_view kHiddenTemplate =
    "{rules}\n"
    "\n"
    "## Before generating files\n"
    "\n"
    "Before running commands that generate files (npm install, build, etc.), ensure `.gitignore` exists and includes "
    "common paths like node_modules/, dist/, build/, .cache/, *.log, and any other generated artifacts relevant to "
    "the project.\n"
    "\n"
    "## Task \n"
    "**Task title**: {task_title}\n"
    "**Task description**: {task_description}\n"
    "\n"
    "## Task artifacts\n"
    "Task artifacts_path: {artifacts_path}\n"
    "Files in artifacts folder:\n"
    "{context_files}\n"
    "\n"
    "Task's implementation plan file: {plan_file_path}\n"
    "{plan_instructions}\n"
    "\n"
    "Task's plan file content (current state):\n"
    "<task_implementation_plan>\n"
    "{plan_content}\n"
    "</task_implementation_plan>\n"
    "\n"
    "\n"
    "{case_instructions}\n";

}  // namespace

// Works in one pass from left to right, appending values to the output and never going back over
// them. With x = "{y}" and y = "1", "{x}-{y}" becomes "{y}-1". This keeps braces in a plan or a
// task description literal, even when they spell a known name such as {rules}.
std::string replace_placeholders(std::string_view tmpl, const PlaceholderMap& values) {
    std::string out;
    out.reserve(tmpl.size() * 2);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        // The name runs to the first closing brace, whatever lies between: "{a{b}" looks up "a{b",
        // and the inner "{b}" is not tried on its own.
        const auto close = tmpl.find('}', i + 1);
        // No closing brace is left, so no further placeholder can follow and the rest is copied
        // unchanged.
        if (close == std::string_view::npos) {
            out.append(tmpl.substr(i));
            break;
        }
        const std::string name(tmpl.substr(i + 1, close - i - 1));
        const auto it = values.find(name);
        if (it != values.end()) {
            out.append(it->second);
        } else {
            out.push_back('{');
            out.append(name);
            out.push_back('}');
        }
        i = close + 1;
    }
    return out;
}

std::string HiddenPromptBuilder::render() const {
    // Missing rules become an empty string, because leaving the key out would show "{rules}" in
    // the prompt.
    PlaceholderMap values{
        {"rules", rules.value_or("")},
        {"task_title", task_title},
        {"task_description", task_description},
        {"artifacts_path", artifacts_path},
        {"context_files", context_files},
        {"plan_file_path", plan_file_path},
        {"plan_content", plan_content},
        {"case_instructions", case_instructions},
        {"plan_instructions", std::string(kPlanInstructions)},
    };
    return replace_placeholders(kHiddenTemplate, values);
}

std::string TaskPromptService::format_step_visible_prompt(std::string_view step_name, std::string_view task_title,
                                                          std::string_view task_description,
                                                          std::string_view step_instructions) {
    // Values the template doesn't mention are ignored, so the wording can take up another of these
    // names by a change to the template alone.
    PlaceholderMap values{{"step_name", std::string(step_name)},
                          {"task_title", std::string(task_title)},
                          {"task_description", std::string(task_description)},
                          {"step_instructions", std::string(step_instructions)}};
    return replace_placeholders(kStepVisibleTemplate, values);
}

std::string TaskPromptService::format_stepless_task_visible_prompt(std::string_view task_title,
                                                                   std::string_view task_description) {
    PlaceholderMap values{{"task_title", std::string(task_title)}, {"task_description", std::string(task_description)}};
    return replace_placeholders(kSteplessVisibleTemplate, values);
}

std::string TaskPromptService::format_context_files_list(const std::vector<WorktreeFileEntry>& files) {
    if (files.empty()) return "No context files available";
    std::string out;
    for (const auto& f : files) {
        // The separator goes before each entry but the first, so the list has no trailing line
        // feed: "  - a.md (12 bytes)", then "  - b.md (8 bytes)".
        if (!out.empty()) out.push_back('\n');
        out += fmt::format("  - {} ({} bytes)", f.name, f.size);
    }
    return out;
}

asio::awaitable<HiddenPromptResult> TaskPromptService::build_hidden_prompt(PromptMode mode, db::DbPool& pool,
                                                                           db::models::Task task, utils::Uuid chat_id,
                                                                           std::string worktree_path,
                                                                           const config::Config& config,
                                                                           executors::BaseCodingAgent agent) {
    const fs::path worktree(worktree_path);
    // Outside any try block: unlike the listing below, an error while locating or reading the plan
    // ends the build.
    auto plan_text = co_await PlanManager::read_plan(pool, config, worktree, task.id);
    if (!plan_text) throw TaskServiceError("plan.md not found");

    // The context listing and the artifacts path are best effort: a task whose
    // paths cannot be resolved still gets its prompt.
    std::optional<TaskPathInfo> info;
    try {
        info = co_await TaskService::get_task_path_info(pool, task.id, config);
    } catch (const std::exception&) {
    }
    std::vector<WorktreeFileEntry> files;
    if (info) {
        try {
            const std::string folder = info->get_context_folder_path();
            files = co_await WorktreeFileManager::list_context_files(worktree, folder);
        } catch (const std::exception&) {
            // A failed listing then reads the same as an empty folder: "No context files
            // available".
            files.clear();
        }
    }
    std::string artifacts_path;
    if (info) artifacts_path = info->get_context_folder_path();
    const std::string description = task.description.value_or("");

    std::optional<std::string> visible;
    std::string case_instructions;
    std::string rules_text;
    switch (mode.kind) {
        case PromptMode::Kind::Step: {
            const std::string name = mode.text.value_or("");
            // Only this mode parses the plan; the other two pass its text on as it is.
            const auto plan = utils::workflow::WorkflowParser::parse_plan(*plan_text);
            // Points into the local plan, so it must not be used outside this case.
            const utils::workflow::PlanStep* step = nullptr;
            for (const auto& s : plan.steps) {
                // The whole name must match exactly, including case; among steps of the same name
                // the first is taken.
                if (s.name == name) {
                    step = &s;
                    break;
                }
            }
            if (!step) throw TaskServiceError(fmt::format("Step '{}' not found in plan", name));
            visible = format_step_visible_prompt(name, task.title, description, step->description);
            PlaceholderMap values{{"step_name", name}};
            case_instructions = replace_placeholders(kStepInstructions, values);
            // The visible prompt doubles as the text handed to the rules service, here and for a
            // stepless task.
            rules_text = *visible;
            break;
        }
        case PromptMode::Kind::Stepless:
            visible = format_stepless_task_visible_prompt(task.title, description);
            rules_text = *visible;
            break;
        case PromptMode::Kind::Custom:
            // A custom chat leaves the visible prompt and the case instructions empty. Description
            // "Add login" with text "use OAuth" gives the rules text "Add login", a line feed,
            // "use OAuth".
            rules_text = description;
            if (mode.text) rules_text += "\n" + *mode.text;
            break;
    }

    // The step and project checks come before the rules call because that call records rules as
    // applied to the chat; a build that fails on either leaves no such record.
    auto project = co_await db::models::Project::find_by_id(pool, task.project_id);
    if (!project) throw TaskServiceError("Project not found");
    const std::optional<std::string> worktree_text = worktree_path;
    auto rules = co_await rules::RulesService::get_rules_prompt_for_chat(pool, task.project_id, chat_id, rules_text,
                                                                         worktree_text, agent, false);

    HiddenPromptBuilder builder;
    builder.task_title = task.title;
    builder.task_description = description;
    builder.artifacts_path = artifacts_path;
    builder.plan_file_path = artifacts_path + "/plan.md";
    // Copied, not moved: the same text is moved into the result further down.
    builder.plan_content = *plan_text;
    builder.context_files = format_context_files_list(files);
    builder.case_instructions = std::move(case_instructions);
    builder.rules = std::move(rules);

    HiddenPromptResult result;
    result.hidden_prompt = builder.render();
    result.plan_content = std::move(*plan_text);
    result.visible_prompt = std::move(visible);
    co_return result;
}

asio::awaitable<HiddenPromptResult> TaskPromptService::build_hidden_prompt_for_chat(
    PromptMode mode, db::DbPool& pool, const config::SharedConfig& config, utils::Uuid task_id, utils::Uuid chat_id,
    executors::BaseCodingAgent agent) {
    auto task = co_await db::models::Task::find_by_id(pool, task_id);
    if (!task) throw TaskServiceError(fmt::format("Task {} not found", task_id));

    std::optional<std::string> worktree;
    auto chat = co_await db::models::Chat::find_by_id(pool, chat_id);
    // The chat's own worktree comes first. A chat that is not found is no error here; the search
    // goes on among the task's chats.
    if (chat && chat->container_ref) worktree = chat->container_ref;
    if (!worktree) {
        auto chats = co_await db::models::Chat::find_by_task_id(pool, task_id);
        for (const auto& c : chats) {
            // The first chat with a container_ref wins, so the query's order decides: for refs
            // none, "/w/b", "/w/a" the result is "/w/b".
            if (c.container_ref) {
                worktree = c.container_ref;
                break;
            }
        }
    }
    if (!worktree) {
        throw TaskServiceError(fmt::format(
            "No worktree found for task {}. Neither chat {} nor any task chat has a container_ref.", task_id, chat_id));
    }
    // A snapshot stands for the read lock: the configuration's lock is not one to
    // hold across the waits of the build.
    const config::Config snapshot = config.read();
    co_return co_await build_hidden_prompt(std::move(mode), pool, std::move(*task), chat_id, std::move(*worktree),
                                           snapshot, agent);
}

}  // namespace orvanta::services::task
