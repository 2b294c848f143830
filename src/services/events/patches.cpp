/*
 * Turns one task or execution process into a JSON Patch document, an array holding a single
 * operation. The public functions pick the operation name and pass the record's path and value to
 * one_operation, which assembles the array. Nothing is kept between calls, so they may run at the
 * same time.
 */
#include "services/events/patches.hpp"

#include <stdexcept>

#include "executors/logs/patch.hpp"
#include "services/model_json/execution_process.hpp"
#include "services/model_json/task.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::events {
namespace {

// JSON Patch wants an array of operations even for one change. Without a value the "value" member
// is left out altogether, not written as null, so a removal comes out as
// [{"op":"remove","path":"/tasks/<id>"}].
Json one_operation(const char* op, std::string path, std::optional<Json> value) {
    Json operation = Json::object();
    operation["op"] = op;
    operation["path"] = std::move(path);
    if (value) operation["value"] = std::move(*value);
    Json patch = Json::array();
    patch.push_back(std::move(operation));
    return patch;
}

std::string task_path(const Uuid& id) { return "/tasks/" + executors::logs::escape_json_pointer_segment(id.to_string()); }

std::string process_path(const Uuid& id) {
    return "/execution_processes/" + executors::logs::escape_json_pointer_segment(id.to_string());
}

Json task_value(const db::models::TaskWithChatStatus& task) {
    try {
        return utils::json::to_json(task);
    } catch (const std::exception&) {
        // Callers get this fixed text in place of the serializer's own message, which is dropped
        // here.
        throw std::runtime_error("Task serialization should not fail");
    }
}

Json process_value(const db::models::ExecutionProcess& process) {
    try {
        return utils::json::to_json(process);
    } catch (const std::exception&) {
        throw std::runtime_error("Execution process serialization should not fail");
    }
}

}  // namespace

namespace task_patch {
Json add(const db::models::TaskWithChatStatus& task) { return one_operation("add", task_path(task.task.id), task_value(task)); }
Json replace(const db::models::TaskWithChatStatus& task) {
    return one_operation("replace", task_path(task.task.id), task_value(task));
}
Json remove(const Uuid& task_id) { return one_operation("remove", task_path(task_id), std::nullopt); }
}  // namespace task_patch

namespace execution_process_patch {
Json add(const db::models::ExecutionProcess& process) {
    return one_operation("add", process_path(process.id), process_value(process));
}
Json replace(const db::models::ExecutionProcess& process) {
    return one_operation("replace", process_path(process.id), process_value(process));
}
Json remove(const Uuid& process_id) { return one_operation("remove", process_path(process_id), std::nullopt); }
}  // namespace execution_process_patch

}  // namespace orvanta::services::events
