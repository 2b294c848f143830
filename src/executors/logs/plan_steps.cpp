/*
 * Turns plan steps into to-do items and bytes into hexadecimal text, as two independent functions
 * without shared state.
 */
#include "executors/logs/plan_steps.hpp"

namespace orvanta::executors::logs {

std::vector<TodoItem> todos_from_plan_steps(std::span<const PlanUpdateStep> steps) {
    std::vector<TodoItem> out;
    out.reserve(steps.size());
    for (const auto& s : steps) {
        // The last branch takes every status other than the two tested, so a new enumerator would
        // read as "completed" until it gets its own case.
        const char* status = s.status == PlanUpdateStepStatus::Pending      ? "pending"
                             : s.status == PlanUpdateStepStatus::InProgress ? "in_progress"
                                                                      : "completed";
        out.push_back(TodoItem{s.step, status, std::nullopt});
    }
    return out;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // Both halves are always written, so 0x0f gives "0f" and the length stays twice the byte
        // count.
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

}  // namespace orvanta::executors::logs
