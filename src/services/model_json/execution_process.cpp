/*
 * Passes stored action JSON through ExecutorActionField, either back to JSON for the record codec
 * or out as a typed ExecutorAction for callers.
 */
#include "services/model_json/execution_process.hpp"

namespace orvanta::db::models {

namespace json = utils::json;

json::Json ExecutorActionValueCodec::decode(const json::Json& value) {
    // Both sides of this codec are JSON, so reading applies the same normalising as writing.
    return encode(value);
}

json::Json ExecutorActionValueCodec::encode(const json::Json& value) {
    return json::to_json(executors::ExecutorActionField::from_value(value));
}

}  // namespace orvanta::db::models

namespace orvanta::services::records {

executors::ExecutorActionField executor_action_field(const ExecutionProcess& process) {
    return executors::ExecutorActionField::from_value(process.executor_action);
}

executors::ExecutorAction executor_action(const ExecutionProcess& process) {
    auto field = executor_action_field(process);
    // The field is a local, so its action can be moved out rather than copied.
    if (auto* action = std::get_if<executors::ExecutorAction>(&field.value)) return std::move(*action);
    throw InvalidExecutorActionError();
}

}  // namespace orvanta::services::records
