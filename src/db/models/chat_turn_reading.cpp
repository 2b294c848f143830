/*
 * Gathers the rows behind a chat's next turn by calling each model's connection-level read in
 * turn, chat first, because the task and project ids come from the rows before.
 */
#include "db/models/chat_turn_reading.hpp"

#include "db/models/chat_applied_rule.hpp"

namespace orvanta::db::models {

boost::asio::awaitable<ChatTurnReading> ChatTurnReading::read(DbPool& pool, Uuid chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Without the shared transaction, a write between two reads could pair an old draft with a
        // newer session.
        sqlite::Transaction snapshot(c);
        ChatTurnReading out;
        out.chat = Chat::read_by_id(c, chat_id);
        if (out.chat) out.task = Task::read_by_id(c, out.chat->task_id);
        // Also covers a missing chat, since the task is then never looked up.
        if (!out.task) return out;
        out.project = Project::read_by_id(c, out.task->project_id);
        out.draft = FollowUpDraft::read_by_chat_id(c, chat_id);
        out.session_id = ExecutionProcess::read_latest_session_id_by_chat(c, chat_id);
        out.latest_agent_run =
            ExecutionProcess::read_latest_by_chat_and_run_reason(c, chat_id, ExecutionProcessRunReason::CodingAgent);
        out.applied_rule_paths = ChatAppliedRule::read_rule_paths_by_chat_id(c, chat_id);
        snapshot.commit();
        return out;
    });
}

}  // namespace orvanta::db::models
