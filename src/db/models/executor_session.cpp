/*
 * Stores agent runs in the executor_sessions table and reads them back. A row starts in create,
 * which leaves session_id and summary NULL; update_session_id and update_summary fill them in
 * later, addressing the row by its execution process id instead of its own id. Each statement runs
 * on the connection that pool.run hands to the lambda, and the coroutine resumes with the result.
 */
#include "db/models/executor_session.hpp"

#include "utils/log.hpp"

namespace orvanta::db::models {

namespace {
// from_row reads by position, 0 to 7 in this order, so adding or moving a column means changing
// both together.
constexpr std::string_view kColumns =
    "id, chat_id, execution_process_id, session_id, prompt, summary, created_at, updated_at";
}

ExecutorSession ExecutorSession::from_row(const sqlite::Row& row) {
    ExecutorSession s;
    s.id = row.get<Uuid>(0);
    s.chat_id = row.get<Uuid>(1);
    s.execution_process_id = row.get<Uuid>(2);
    // Stays none until update_session_id has run, because create writes a literal NULL here.
    s.session_id = row.get<std::optional<std::string>>(3);
    s.prompt = row.get<std::optional<std::string>>(4);
    s.summary = row.get<std::optional<std::string>>(5);
    s.created_at = row.get<DateTime>(6);
    s.updated_at = row.get<DateTime>(7);
    return s;
}

boost::asio::awaitable<ExecutorSession> ExecutorSession::create(DbPool& pool, CreateExecutorSession data, Uuid id) {
    utils::logger("db::models::executor_session")
        ->debug("Creating executor session: id={}, chat_id={}, execution_process_id={}, external_session_id=None "
                "(will be set later)",
                id, data.chat_id, data.execution_process_id);
    // One reading of the clock is bound to both ?5 and ?6, so a new row has created_at equal to
    // updated_at.
    const DateTime now = DateTime::now();
    // Capturing by reference works because the parameters and `now` live in the coroutine frame,
    // which outlasts this co_await.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_one<ExecutorSession>(
            "INSERT INTO executor_sessions (id, chat_id, execution_process_id, session_id, prompt, summary, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, NULL, ?5, ?6) RETURNING " +
                std::string(kColumns),
            id, data.chat_id, data.execution_process_id, data.prompt, now, now);
    });
}

boost::asio::awaitable<std::optional<ExecutorSession>> ExecutorSession::find_by_execution_process_id(
    DbPool& pool, Uuid execution_process_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<ExecutorSession>(
            "SELECT " + std::string(kColumns) + " FROM executor_sessions WHERE execution_process_id = ?1",
            execution_process_id);
    });
}

boost::asio::awaitable<void> ExecutorSession::update_session_id(DbPool& pool, Uuid execution_process_id,
                                                                std::string session_id) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE executor_sessions SET session_id = ?1, updated_at = ?2 WHERE execution_process_id = ?3",
                  session_id, DateTime::now(), execution_process_id);
    });
}

boost::asio::awaitable<void> ExecutorSession::update_summary(DbPool& pool, Uuid execution_process_id,
                                                             std::string summary) {
    co_await pool.run([&](sqlite::Connection& c) {
        c.execute("UPDATE executor_sessions SET summary = ?1, updated_at = ?2 WHERE execution_process_id = ?3",
                  summary, DateTime::now(), execution_process_id);
    });
}

}  // namespace orvanta::db::models
