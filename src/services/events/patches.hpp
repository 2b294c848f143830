#pragma once

#include "db/models/execution_process.hpp"
#include "db/models/task.hpp"
#include "utils/json/error.hpp"
#include "utils/uuid.hpp"

// The typed patches of the global event stream: one JSON Patch operation each at
// "/tasks/<id>" or "/execution_processes/<id>", the id escaped as a JSON Pointer
// segment. Building one fails only for a record that cannot be written as JSON
// (std::runtime_error with a fixed text), which stored rows never are.
namespace orvanta::services::events {

using utils::Uuid;
using Json = utils::json::Json;

namespace task_patch {
/// "add" at "/tasks/<id>" carrying the task with its chat status.
Json add(const db::models::TaskWithChatStatus& task);
/// "replace" at the same path, same value.
Json replace(const db::models::TaskWithChatStatus& task);
/// "remove" at "/tasks/<id>".
Json remove(const Uuid& task_id);
}  // namespace task_patch

namespace execution_process_patch {
/// "add" at "/execution_processes/<id>" carrying the process.
Json add(const db::models::ExecutionProcess& process);
Json replace(const db::models::ExecutionProcess& process);
Json remove(const Uuid& process_id);
}  // namespace execution_process_patch

}  // namespace orvanta::services::events
