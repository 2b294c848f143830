#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/task.hpp"
#include "db/pool.hpp"
#include "executors/profile_id.hpp"
#include "services/config/config.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::task {

/// What a chat's hidden prompt is built for.
struct PromptMode {
    enum class Kind {
        Step,      ///< one plan step, named by `text`
        Stepless,  ///< the task as a whole
        Custom,    ///< a chat created on request; `text` (optional) joins the rule selection
    };
    Kind kind = Kind::Stepless;
    std::optional<std::string> text;

    static PromptMode step(std::string name) { return PromptMode{Kind::Step, std::move(name)}; }
    static PromptMode stepless() { return PromptMode{Kind::Stepless, std::nullopt}; }
    static PromptMode custom(std::optional<std::string> prompt) { return PromptMode{Kind::Custom, std::move(prompt)}; }
};

/// The values of the hidden prompt template.
struct HiddenPromptBuilder {
    std::string task_title;
    std::string task_description;
    std::string plan_file_path;
    std::string plan_content;
    std::string artifacts_path;
    std::string context_files;
    std::string case_instructions;
    std::optional<std::string> rules;

    std::string render() const;
};

struct HiddenPromptResult {
    std::string hidden_prompt;
    std::string plan_content;
    /// Present for a step and for the whole task; none for a custom chat.
    std::optional<std::string> visible_prompt;
};

using PlaceholderMap = std::unordered_map<std::string, std::string>;

/// The template with each "{name}" found in the map replaced by its value; other
/// braces stay as written; inserted values are not searched again.
std::string replace_placeholders(std::string_view tmpl, const PlaceholderMap& values);

/// The prompts the system writes for a task's chats. Stateless.
class TaskPromptService {
public:
    static std::string format_step_visible_prompt(std::string_view step_name, std::string_view task_title,
                                                  std::string_view task_description,
                                                  std::string_view step_instructions);
    static std::string format_stepless_task_visible_prompt(std::string_view task_title,
                                                           std::string_view task_description);
    /// "  - <name> (<size> bytes)" per file, joined by line feeds; "No context files
    /// available" for none.
    static std::string format_context_files_list(const std::vector<WorktreeFileEntry>& files);

    /// Gathers the plan, the context files, the artifacts folder and the project
    /// rules (recording them as applied to the chat) and renders the hidden prompt.
    /// Throws TaskServiceError ("plan.md not found", "Step '{name}' not found in
    /// plan", "Project not found"), the plan's errors and the rules' errors.
    static boost::asio::awaitable<HiddenPromptResult> build_hidden_prompt(PromptMode mode, db::DbPool& pool,
                                                                          db::models::Task task, utils::Uuid chat_id,
                                                                          std::string worktree_path,
                                                                          const config::Config& config,
                                                                          executors::BaseCodingAgent agent);

    /// Loads the task and finds the worktree (the chat's own, else the newest main
    /// chat of the task that has one), then build_hidden_prompt() on a snapshot of
    /// the configuration. Throws TaskServiceError ("Task {id} not found", "No
    /// worktree found for task {id}. Neither chat {chat} nor any task chat has a
    /// container_ref.") and the errors of build_hidden_prompt().
    static boost::asio::awaitable<HiddenPromptResult> build_hidden_prompt_for_chat(
        PromptMode mode, db::DbPool& pool, const config::SharedConfig& config, utils::Uuid task_id,
        utils::Uuid chat_id, executors::BaseCodingAgent agent);
};

}  // namespace orvanta::services::task
