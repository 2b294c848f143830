#pragma once

#include <stdexcept>

#include "db/models/execution_process.hpp"
#include "executors/actions.hpp"
#include "services/model_json/chat.hpp"
#include "utils/json/record.hpp"

// The JSON form of execution processes, declared beside the row type.
namespace orvanta::db::models {

constexpr auto json_enum(ExecutionProcessStatus*) {
    using S = ExecutionProcessStatus;
    return utils::json::enumeration<S>("ExecutionProcessStatus", {
                                                                     {S::Running, "running"},
                                                                     {S::Completed, "completed"},
                                                                     {S::Failed, "failed"},
                                                                     {S::Killed, "killed"},
                                                                 });
}

constexpr auto json_enum(ExecutionProcessRunReason*) {
    using R = ExecutionProcessRunReason;
    return utils::json::enumeration<R>("ExecutionProcessRunReason", {
                                                                        {R::SetupScript, "setupscript"},
                                                                        {R::CleanupScript, "cleanupscript"},
                                                                        {R::CodingAgent, "codingagent"},
                                                                        {R::DevServer, "devserver"},
                                                                        {R::Terminal, "terminal"},
                                                                    });
}

/// The stored action held as JSON, read and written as an `ExecutorActionField`: a
/// valid action in its canonical form, anything else unchanged.
struct ExecutorActionValueCodec {
    static utils::json::Json decode(const utils::json::Json& value);
    static utils::json::Json encode(const utils::json::Json& value);
};

/// Fourteen keys, always all of them.
constexpr auto json_record(ExecutionProcess*) {
    namespace j = utils::json;
    using P = ExecutionProcess;
    return j::record<P>("ExecutionProcess", j::field("id", &P::id), j::field("chat_id", &P::chat_id),
                        j::field("chat_role", &P::chat_role), j::field("run_reason", &P::run_reason),
                        j::field("executor_action", &P::executor_action).with<ExecutorActionValueCodec>(),
                        j::field("before_head_commit", &P::before_head_commit),
                        j::field("after_head_commit", &P::after_head_commit), j::field("status", &P::status),
                        j::field("exit_code", &P::exit_code), j::field("dropped", &P::dropped),
                        j::field("started_at", &P::started_at), j::field("completed_at", &P::completed_at),
                        j::field("created_at", &P::created_at), j::field("updated_at", &P::updated_at));
}

}  // namespace orvanta::db::models

namespace orvanta::services::records {

using db::models::ExecutionProcess;
using db::models::ExecutionProcessRunReason;
using db::models::ExecutionProcessStatus;

/// The stored action of a process that no longer reads as an `ExecutorAction`.
class InvalidExecutorActionError : public std::runtime_error {
public:
    InvalidExecutorActionError() : std::runtime_error("Executor action is not a valid ExecutorAction JSON object") {}
};

/// The process's stored action as an `ExecutorActionField`.
executors::ExecutorActionField executor_action_field(const ExecutionProcess& process);

/// The process's action (`ExecutionProcess::executor_action`). Throws
/// InvalidExecutorActionError when the stored JSON is not a valid action.
executors::ExecutorAction executor_action(const ExecutionProcess& process);

}  // namespace orvanta::services::records
