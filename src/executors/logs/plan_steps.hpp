#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "executors/logs/action_type.hpp"

namespace orvanta::executors::logs {

/// The state of one step of an agent's plan update ("pending", "in_progress", "completed").
enum class PlanUpdateStepStatus { Pending, InProgress, Completed };

/// One step of an agent's plan update, as the Codex executor decodes it (not a step
/// of a task's `plan.md`).
struct PlanUpdateStep {
    std::string step;
    PlanUpdateStepStatus status = PlanUpdateStepStatus::Pending;
};

/// One to-do item per step, in order: the step's text unchanged, its status as text,
/// no priority.
std::vector<TodoItem> todos_from_plan_steps(std::span<const PlanUpdateStep> steps);

/// Every byte as two lower-case hexadecimal digits, high half first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::executors::logs
