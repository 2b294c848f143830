#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/uuid.hpp"

namespace orvanta::utils::workflow {

/// The state of a plan step, from its marker: "[ ]", "[-]", "[!]", "[x]" or "[X]".
enum class PlanStepStatus { Todo, InProgress, ActionRequired, Completed };

/// The executor a plan step asks for, as written in its agent comment or given to the
/// step routes. The executor text is kept as written; turning it into a known agent is
/// the step start's business. Its JSON has no second spelling of "executor" (unlike the
/// executors' identifier).
struct ExecutorProfileId {
    std::string executor;
    std::optional<std::string> variant;
    bool operator==(const ExecutorProfileId&) const = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ExecutorProfileId>("ExecutorProfileId", j::field("executor", &ExecutorProfileId::executor),
                                            j::field("variant", &ExecutorProfileId::variant).skip_if_none());
    }
};

/// One step of a plan.
struct PlanStep {
    std::string name;
    /// The step's body: its trimmed non-empty lines joined by single spaces.
    std::string description;
    std::optional<Uuid> chat_id;
    std::optional<ExecutorProfileId> executor_profile_id;
    PlanStepStatus status = PlanStepStatus::Todo;
    std::optional<std::size_t> plan_line_start;
    std::optional<std::size_t> plan_line_end;
};

/// A task's plan as read from its `plan.md`.
struct Plan {
    std::optional<std::string> workflow_name;
    std::vector<PlanStep> steps;
    /// The first step that is not Completed; none when there is no such step.
    std::optional<std::size_t> current_step_index;
};

/// One step of a workflow: its title after the "Step N:" rule and its
/// instructions with their inner line breaks.
struct WorkflowStepDefinition {
    std::string name;
    std::string instructions;
    bool operator==(const WorkflowStepDefinition&) const = default;
};

/// A workflow file as read: its id, its h1 name and its steps.
struct WorkflowDefinition {
    std::string id;
    std::string name;
    std::vector<WorkflowStepDefinition> steps;
};

/// A step's lines: [start, end), start being the step line.
struct StepRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const StepRange&) const = default;
};

/// A plan or workflow text that cannot be read; what() is the text shown.
class WorkflowParseError : public std::runtime_error {
public:
    enum class Kind { MissingWorkflowName, InvalidStep, InvalidInput, InvalidChatId, Io };

    static WorkflowParseError missing_workflow_name();
    static WorkflowParseError invalid_step(std::string_view message);
    static WorkflowParseError invalid_input(std::string_view message);
    static WorkflowParseError invalid_chat_id(std::string_view message);
    static WorkflowParseError io(std::string_view message);

    Kind kind() const { return kind_; }

private:
    WorkflowParseError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// The markdown workflow and plan format: step lines with status markers, an
/// optional agent comment and a chat-id comment under each step. Stateless.
class WorkflowParser {
public:
    /// The workflow defined by `content`, with `id` copied in. Throws
    /// WorkflowParseError (MissingWorkflowName) when no "# " heading names it.
    static WorkflowDefinition parse(std::string_view content, std::string id);

    /// Reads a workflow file (a regular file only; never blocks on a pipe) and
    /// parses it with the file name's stem as id. Throws WorkflowParseError (Io or
    /// MissingWorkflowName).
    static WorkflowDefinition parse_file(const std::filesystem::path& path);

    /// The whole text of a workflow or plan file: a regular file only (a pipe or
    /// device is refused, never waited on), valid UTF-8. Throws WorkflowParseError (Io).
    static std::string read_file_text(const std::filesystem::path& path);

    /// The built-in workflows in their fixed order; a file that does not parse is
    /// logged and left out. Throws WorkflowParseError (Io) only for bytes that are
    /// not UTF-8.
    static std::vector<WorkflowDefinition> load_default_workflows();

    /// The plan's steps in text order. Throws WorkflowParseError for a malformed
    /// agent comment or a chat-id comment that is not a UUID.
    static Plan parse_plan(std::string_view content);

    /// The text with the chat-id comment of every step titled `step_name` set to
    /// `chat_id` (an older one of the step is dropped); every line is written back
    /// followed by a line feed. Never fails.
    static std::string update_step_chat_id(std::string_view content, std::string_view step_name, const Uuid& chat_id);

    /// The text with the chat-id comment of the step at `step_index` (an index of
    /// `parse_plan`'s steps) set to `chat_id`: any older chat-id comment of that
    /// step is dropped and the new one stands under the step line, after its agent
    /// comment when it has one. Other steps are left alone, also those with the
    /// same title. An index past the steps leaves the text as it was rebuilt.
    /// Throws what `parse_plan` throws.
    static std::string update_step_chat_id_at(std::string_view content, std::size_t step_index,
                                              const Uuid& chat_id);

    /// Whether a variant can be written on a step's agent line and read back as it
    /// was: one line, without the ':' that parts it from the executor.
    static bool is_plan_variant(std::string_view variant);

    /// The text with the agent comment of every step titled `step_name` replaced by
    /// one naming `profile`, or removed when there is none. Throws
    /// WorkflowParseError (InvalidInput) for a variant the line cannot hold
    /// (`is_plan_variant`).
    static std::string update_step_executor_profile_id(std::string_view content, std::string_view step_name,
                                                       const std::optional<ExecutorProfileId>& profile);

    /// The text with a new "[ ]" step after the last step (in the style of the
    /// first), or, without steps, after a "## Workflow Steps" header. Throws
    /// WorkflowParseError (InvalidInput) for a title holding a line break.
    static std::string append_step(std::string_view content, std::string_view title,
                                   const std::optional<std::string>& description);

    /// The text without the step at `step_index` (its line, comments and body).
    /// Throws WorkflowParseError (InvalidStep) for an index past the steps.
    static std::string delete_step(std::string_view content, std::size_t step_index);

    /// The steps' line ranges after `header_line` (0 when there is no header), in
    /// editor mode: a level-two heading also ends a step.
    static std::vector<StepRange> find_step_ranges(const std::vector<std::string_view>& lines,
                                                   std::size_t header_line);

    /// The text without the chat-id comment that names `chat_id` under the steps
    /// titled `step_name`; used to take back a start that did not happen.
    static std::string clear_step_chat_id(std::string_view content, std::string_view step_name, const Uuid& chat_id);

    /// The title and marker ("[c]") of a step line, or nothing.
    static std::optional<std::pair<std::string, std::string>> parse_step_line(std::string_view line);
    static bool is_step_line(std::string_view line) { return parse_step_line(line).has_value(); }
    /// "### [" for a heading step line, "- [" for a list one; nothing otherwise.
    static std::optional<std::string> step_style(std::string_view line);
    static bool matches_step_style(std::string_view line, std::string_view style);
    /// The text of the first "# " heading, trimmed.
    static std::optional<std::string> extract_workflow_name(const std::vector<std::string_view>& lines);
    /// The first line after `from` that ends the step (outside fences): a step
    /// line of `style` and, in editor mode, a level-two heading other than
    /// "## Workflow Steps"; the line count when none does.
    static std::size_t find_step_end(const std::vector<std::string_view>& lines, std::size_t from, bool editor_mode,
                                     const std::optional<std::string>& style);

    /// Lines at each line feed, a closing carriage return removed; no empty last line.
    static std::vector<std::string_view> split_lines(std::string_view content);
};

/// True when every step is Completed (also for a plan without steps).
bool all_steps_completed(const Plan& plan);

/// The number of steps in ActionRequired.
std::size_t count_action_required_steps(const Plan& plan);

}  // namespace orvanta::utils::workflow
