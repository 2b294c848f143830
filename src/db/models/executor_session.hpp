#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

struct CreateExecutorSession {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateExecutorSession() = default;
    CreateExecutorSession(Uuid chat_id_, Uuid execution_process_id_, std::optional<std::string> prompt_)
        : chat_id(chat_id_), execution_process_id(execution_process_id_), prompt(std::move(prompt_)) {}
    Uuid chat_id;
    Uuid execution_process_id;
    std::optional<std::string> prompt;
};

/// One coding-agent run: its prompt, the agent's own session id once reported,
/// and the agent's last message once the run ended.
struct ExecutorSession {
    Uuid id;
    Uuid chat_id;
    Uuid execution_process_id;
    std::optional<std::string> session_id;
    std::optional<std::string> prompt;
    std::optional<std::string> summary;
    DateTime created_at;
    DateTime updated_at;

    static ExecutorSession from_row(const sqlite::Row& row);

    static boost::asio::awaitable<ExecutorSession> create(DbPool& pool, CreateExecutorSession data, Uuid id);
    static boost::asio::awaitable<std::optional<ExecutorSession>> find_by_execution_process_id(
        DbPool& pool, Uuid execution_process_id);
    /// No row is no error.
    static boost::asio::awaitable<void> update_session_id(DbPool& pool, Uuid execution_process_id,
                                                          std::string session_id);
    static boost::asio::awaitable<void> update_summary(DbPool& pool, Uuid execution_process_id, std::string summary);
};

}  // namespace orvanta::db::models
